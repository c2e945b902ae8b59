// The ordered map the HAL keeps its tables in: a thin handle over the
// red-black tree of c_rb.h, with an iterator that walks the values in key
// order. Keys and values are copied in; lookups hand out copies.
// Not thread-safe: each user guards its map with a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hal/c_rb.h"

struct c_map {
    std::unique_ptr<c_rb> root;
};

// Null when memory runs out. Either destructor may be null.
std::unique_ptr<c_map> new_c_map(c_compare_fn compare, c_destroy_fn key_destroy,
                                 c_destroy_fn value_destroy);
// 0, 401 when an equal key is there (map unchanged), 2 when memory runs out,
// 501 for a null map. A null value stores the key alone.
int32_t insert_c_map(c_map *map, const void *key, size_t key_size, const void *value,
                     size_t value_size);
// 1 with a copy of the value in value_out (empty for a key stored alone), 0
// when the key is absent or the map null (value_out untouched), 3 when the
// copy could not be made.
int32_t find_c_map(c_map *map, const void *key, std::vector<uint8_t> &value_out);
// 1 or 0.
int32_t exists_c_map(c_map *map, const void *key);
// Frees the entry's copies without calling the destructors; 0 also when the
// key is absent, 501 for a null map.
int32_t remove_c_map(c_map *map, const void *key);
// Frees every entry, calling the destructors; 0.
int32_t delete_c_map(std::unique_ptr<c_map> map);

// Walks the values in key order. `current` is the entry whose value the last
// get_next returned (null before the first step); its key is current->key.
// Inserting or removing entries invalidates the iterator.
struct c_iterator {
    // The next entry's value object, null after the last entry. An entry
    // stored without a value yields an empty object, so it does not look
    // like the end. Values change through replace_value.
    const clib_object *(*get_next)(c_iterator *it);
    // A copy of a value object's bytes: 0, or 3 when memory runs out.
    int32_t (*get_value)(const clib_object *value, std::vector<uint8_t> &out);
    // Calls the value destructor on the current entry's value, then stores a
    // copy of the new bytes there: 0, 3 when memory runs out (nothing
    // changed), C_ITERATOR_NO_ENTRY when the iterator stands on no entry.
    int32_t (*replace_value)(c_iterator *it, const void *value, size_t value_size);
    c_map *map = nullptr;
    c_rb_node *current = nullptr;
    bool ended = false;
};

inline constexpr int32_t C_ITERATOR_NO_ENTRY = 1;

// Null for a null map or when memory runs out.
std::unique_ptr<c_iterator> new_iterator_c_map(c_map *map);
void delete_iterator_c_map(std::unique_ptr<c_iterator> it);

// Orders keys that are native int values (GPIO numbers, handles).
int c_map_compare_int(const void *a, const void *b);
