// A small string-keyed hash map with copied values (the reject-reason history
// is kept in one).
#include "core/strmap.h"

#include <new>

// Keeps byte values under string keys in hashed chains: set, get and remove hash the key, mask the
// hash to a bucket and follow that chain. The mask needs a power-of-two bucket count, which growth
// from 1 by doubling keeps. Each node owns its successor, so linking and unlinking move ownership
// along the chain. Nothing here locks, so threads sharing a map must take turns.
uint32_t strmap_hash(const std::string &key)
{
    uint32_t h = 5381;
    // Unsigned bytes give one hash whether plain char is signed or not; "a" yields (5381 * 33) ^
    // 97 = 177604.
    for (unsigned char c : key)
        h = (h * 33) ^ c;
    return h;
}

namespace {

strmap_node *find_node(strmap &map, const std::string &key, uint32_t hash)
{
    if (map.buckets.empty())
        return nullptr;
    for (strmap_node *n = map.buckets[hash & (map.buckets.size() - 1)].get(); n; n = n->next.get())
        if (n->hash == hash && n->key == key)
            return n;
    return nullptr;
}

void grow(strmap &map)
{
    size_t size = map.buckets.empty() ? 1 : map.buckets.size() * 2;
    // Allocated before any node moves, so running out of memory here leaves the map intact.
    std::vector<std::unique_ptr<strmap_node>> fresh(size);
    for (auto &head : map.buckets) {
        while (head) {
            std::unique_ptr<strmap_node> n = std::move(head);
            // The rest of the chain is detached before n->next is overwritten below.
            head = std::move(n->next);
            auto &slot = fresh[n->hash & (size - 1)];
            n->next = std::move(slot);
            slot = std::move(n);
        }
    }
    map.buckets = std::move(fresh);
}

} // namespace

int strmap_set(strmap &map, const std::string &key, std::span<const uint8_t> value)
{
    uint32_t hash = strmap_hash(key);
    try {
        if (strmap_node *n = find_node(map, key, hash)) {
            n->value.assign(value.begin(), value.end());
            return 0;
        }
        auto node = std::make_unique<strmap_node>();
        node->hash = hash;
        node->key = key;
        node->value.assign(value.begin(), value.end());
        // An empty map has 0 nodes and 0 buckets, so this also makes the first bucket, without
        // which the mask below has nothing to index.
        if (map.count >= map.buckets.size())
            grow(map);
        auto &slot = map.buckets[hash & (map.buckets.size() - 1)];
        node->next = std::move(slot);
        slot = std::move(node);
        map.count++;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// The pointer survives growth, which moves only links, but not removal of the key or a clear.
std::vector<uint8_t> *strmap_get(strmap &map, const std::string &key)
{
    strmap_node *n = find_node(map, key, strmap_hash(key));
    return n ? &n->value : nullptr;
}

void strmap_remove(strmap &map, const std::string &key)
{
    if (map.buckets.empty())
        return;
    uint32_t hash = strmap_hash(key);
    // Walking the owning pointers lets a chain's head and its inner nodes be unlinked the same
    // way.
    std::unique_ptr<strmap_node> *link = &map.buckets[hash & (map.buckets.size() - 1)];
    while (*link) {
        if ((*link)->hash == hash && (*link)->key == key) {
            *link = std::move((*link)->next);
            map.count--;
            return;
        }
        link = &(*link)->next;
    }
}

// fn must not add or remove entries, since the walk reads n->next after it returns.
void strmap_foreach(const strmap &map,
                    const std::function<void(const std::string &, const std::vector<uint8_t> &)> &fn)
{
    for (const auto &head : map.buckets)
        for (const strmap_node *n = head.get(); n; n = n->next.get())
            fn(n->key, n->value);
}

void strmap_clear(strmap &map)
{
    // Unlink chains iteratively so a long chain cannot recurse deeply.
    for (auto &head : map.buckets)
        while (head)
            head = std::move(head->next);
    map.buckets.clear();
    map.count = 0;
}
