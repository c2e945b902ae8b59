// The HAL's ordered map: a handle over the red-black tree with copies in and
// out and an iterator in key order.
#include "hal/c_map.h"

#include <cstring>
#include <new>

// Wraps a red-black tree in a handle that turns null maps and failed allocations into status
// codes. Lookups and changes go straight to the tree, which does the ordering and copying. The
// iterator keeps a bare pointer to the current node and asks the tree for its successor, so the
// map must outlive it and keep its entries while it walks.
std::unique_ptr<c_map> new_c_map(c_compare_fn compare, c_destroy_fn key_destroy,
                                 c_destroy_fn value_destroy)
{
    try {
        auto map = std::make_unique<c_map>();
        map->root = new_c_rb(compare, key_destroy, value_destroy);
        if (!map->root)
            return nullptr;
        return map;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int32_t insert_c_map(c_map *map, const void *key, size_t key_size, const void *value,
                     size_t value_size)
{
    if (!map)
        return C_MAP_NULL_HANDLE;
    return insert_c_rb(map->root.get(), key, key_size, value, value_size);
}

int32_t find_c_map(c_map *map, const void *key, std::vector<uint8_t> &value_out)
{
    if (!map)
        return 0;
    c_rb_node *node = find_c_rb(map->root.get(), key);
    if (!node)
        return 0;
    // A key stored alone has a null value object, which copies out as an empty vector, so the
    // result is still 1.
    if (get_raw_clib_object(node->value.get(), value_out) != C_MAP_OK)
        return C_MAP_COPY_NO_MEMORY;
    return 1;
}

int32_t exists_c_map(c_map *map, const void *key)
{
    if (!map)
        return 0;
    return find_c_rb(map->root.get(), key) ? 1 : 0;
}

int32_t remove_c_map(c_map *map, const void *key)
{
    if (!map)
        return C_MAP_NULL_HANDLE;
    remove_c_rb(map->root.get(), key); // the node and its copies go here
    return C_MAP_OK;
}

// The map is taken by value, so the handle itself is freed on return; a null map is accepted.
int32_t delete_c_map(std::unique_ptr<c_map> map)
{
    if (map)
        delete_c_rb(std::move(map->root));
    return C_MAP_OK;
}

namespace {

// Stands for the value of an entry stored without one.
const clib_object no_value;

const clib_object *iterator_next(c_iterator *it)
{
    // The end has to be remembered: `current` is null again by then, and another step would start
    // over from the smallest key.
    if (it->ended)
        return nullptr;
    c_rb *tree = it->map->root.get();
    it->current = it->current ? tree_successor(tree, it->current)
                              : minimum_c_rb(tree, tree->root);
    if (!it->current) {
        it->ended = true;
        return nullptr;
    }
    return it->current->value ? it->current->value.get() : &no_value;
}

int32_t iterator_value(const clib_object *value, std::vector<uint8_t> &out)
{
    return get_raw_clib_object(value, out);
}

int32_t iterator_replace(c_iterator *it, const void *value, size_t value_size)
{
    c_rb_node *node = it->current;
    if (!node)
        return C_ITERATOR_NO_ENTRY;
    // The copy is made before the old value is touched, so a failed allocation leaves the entry
    // whole and its destructor uncalled.
    std::unique_ptr<clib_object> fresh = new_clib_object(value, value_size);
    if (!fresh)
        return C_MAP_COPY_NO_MEMORY;
    c_rb *tree = it->map->root.get();
    if (tree->destruct_v_fn && node->value)
        tree->destruct_v_fn(node->value->raw_data.data());
    node->value = std::move(fresh);
    return C_MAP_OK;
}

} // namespace

std::unique_ptr<c_iterator> new_iterator_c_map(c_map *map)
{
    if (!map)
        return nullptr;
    try {
        auto it = std::make_unique<c_iterator>();
        it->get_next = iterator_next;
        it->get_value = iterator_value;
        it->replace_value = iterator_replace;
        it->map = map;
        return it;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void delete_iterator_c_map(std::unique_ptr<c_iterator> it)
{
    it.reset();
}

int c_map_compare_int(const void *a, const void *b)
{
    int x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // Comparing instead of subtracting avoids overflow for distant values; 3 against 5 gives 0 - 1
    // = -1.
    return (x > y) - (x < y);
}
