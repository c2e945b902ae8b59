// A small string-keyed hash map with copied values: power-of-two buckets of
// singly linked chains, doubled when the node count reaches the bucket count.
// Iteration runs bucket by bucket, each chain from its head, which is the
// order the reject-reason dump prints in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct strmap_node {
    uint32_t hash;
    std::string key;
    std::vector<uint8_t> value;
    std::unique_ptr<strmap_node> next;
};

struct strmap {
    std::vector<std::unique_ptr<strmap_node>> buckets; // empty at first
    size_t count = 0;
};

uint32_t strmap_hash(const std::string &key);
// Stores a copy of value under key (overwriting an existing value); 0, or -1
// when memory runs out (the map is then unchanged).
int strmap_set(strmap &map, const std::string &key, std::span<const uint8_t> value);
// The stored value, or null.
std::vector<uint8_t> *strmap_get(strmap &map, const std::string &key);
void strmap_remove(strmap &map, const std::string &key);
void strmap_foreach(const strmap &map,
                    const std::function<void(const std::string &, const std::vector<uint8_t> &)> &fn);
void strmap_clear(strmap &map);
