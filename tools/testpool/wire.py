"""JSON helpers shared by the dialect modules."""

import json
import time


def dump(obj):
    return json.dumps(obj, separators=(",", ":"))


def _no_constants(name):
    raise ValueError("%s is not JSON" % name)


def parse(text):
    """The message, or None and why it is not one."""
    try:
        return json.loads(text, parse_constant=_no_constants), None
    except (ValueError, RecursionError) as exc:
        return None, str(exc) or type(exc).__name__


def is_int(value):
    return type(value) is int  # JSON true/false are not numbers here


def short(value, limit=40):
    return json.dumps(value)[:limit]


def now():
    return int(time.time())


def target_prefix(bits):
    """Eight bytes with exactly `bits` leading zero bits, then all ones."""
    value = 0 if bits >= 64 else (2**64 - 1) >> bits
    return value.to_bytes(8, "big")


def hidden(msg, path):
    """msg (parsed) with the string at path replaced, dumped; None when the
    path does not lead to a string."""
    node = msg
    for key in path[:-1]:
        if isinstance(node, dict):
            node = node.get(key)
        elif isinstance(node, list) and isinstance(key, int) and key < len(node):
            node = node[key]
        else:
            return None
    last = path[-1]
    if isinstance(node, dict) and isinstance(node.get(last), str):
        node[last] = "********"
        return dump(msg)
    if isinstance(node, list) and isinstance(last, int) and last < len(node) \
            and isinstance(node[last], str):
        node[last] = "********"
        return dump(msg)
    return None
