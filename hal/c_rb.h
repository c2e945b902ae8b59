// The ordered map's storage: a red-black tree from byte-string keys to
// byte-string values, ordered by a caller-supplied comparison. Keys and values
// are private copies held in clib objects. Every insertion and removal
// re-verifies the whole tree and ends the process on a broken property.
// Not thread-safe: each user guards its tree with a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Result codes of the map and the tree.
inline constexpr int32_t C_MAP_OK = 0;
inline constexpr int32_t C_MAP_NO_MEMORY = 2;      // an insert could not allocate
inline constexpr int32_t C_MAP_COPY_NO_MEMORY = 3; // a copy handed out could not be made
inline constexpr int32_t C_MAP_DUPLICATE_KEY = 401;
inline constexpr int32_t C_MAP_NULL_HANDLE = 501;

// Compares two keys given as pointers to their bytes: negative, 0 or positive.
using c_compare_fn = int (*)(const void *, const void *);
// Gets a pointer to the bytes of a key or value that is going away, so that
// whatever those bytes refer to can be released with it.
using c_destroy_fn = void (*)(void *);

// ---- clib objects: a private copy of some bytes ---------------------------

struct clib_object {
    std::vector<uint8_t> raw_data;
};

// Null when memory runs out (or src is null with a non-zero size).
std::unique_ptr<clib_object> new_clib_object(const void *src, size_t size);
// Hands out a copy of the stored bytes: 0, or 3 when memory runs out (out
// is then unchanged).
int32_t get_raw_clib_object(const clib_object *obj, std::vector<uint8_t> &out);
// Stores a copy of new bytes in place of the old ones: 0, or 3 when memory
// runs out (the old bytes stay).
int32_t replace_raw_clib_object(clib_object *obj, const void *src, size_t size);
void delete_clib_object(std::unique_ptr<clib_object> obj);
// Raw byte copies into and out of caller buffers.
void clib_copy(void *dst, const void *src, size_t size);
void clib_get(void *dst, const void *src, size_t size);
std::string clib_strdup(const char *text);

// ---- the tree ---------------------------------------------------------------

inline constexpr int C_RB_BLACK = 0;
inline constexpr int C_RB_RED = 1;

struct c_rb_node {
    c_rb_node *left = nullptr;
    c_rb_node *right = nullptr;
    c_rb_node *parent = nullptr;
    int color = C_RB_RED;
    std::unique_ptr<clib_object> key;
    std::unique_ptr<clib_object> value; // null when inserted without a value
};

// Nodes are owned by the tree through their links; deleting the tree (or
// letting its unique_ptr go) frees every node, calling the destructors.
struct c_rb {
    c_rb_node *root = nullptr;
    c_rb_node sentinel; // every leaf and the root's parent; always black
    c_compare_fn compare_fn = nullptr;
    c_destroy_fn destruct_k_fn = nullptr;
    c_destroy_fn destruct_v_fn = nullptr;

    c_rb();
    ~c_rb();
    c_rb(const c_rb &) = delete;
    c_rb &operator=(const c_rb &) = delete;
};

// Null when memory runs out. Either destructor may be null.
std::unique_ptr<c_rb> new_c_rb(c_compare_fn compare, c_destroy_fn key_destroy,
                               c_destroy_fn value_destroy);
// Stores copies: 0, 401 when an equal key is there (tree unchanged), 2 when
// memory runs out. A null value stores no value object.
int32_t insert_c_rb(c_rb *tree, const void *key, size_t key_size, const void *value,
                    size_t value_size);
// The node holding an equal key, or null.
c_rb_node *find_c_rb(c_rb *tree, const void *key);
// Unlinks the entry and hands out a node holding its key and value (no
// destructor is called), or null when the key is absent.
std::unique_ptr<c_rb_node> remove_c_rb(c_rb *tree, const void *key);
// Frees every node, calling the key destructor and, for nodes with a value,
// the value destructor on their bytes first; 0.
int32_t delete_c_rb(std::unique_ptr<c_rb> tree);
// Smallest / largest node of the subtree at x, the node after x in key
// order; null where there is none.
c_rb_node *minimum_c_rb(c_rb *tree, c_rb_node *x);
c_rb_node *maximum_c_rb(c_rb *tree, c_rb_node *x);
c_rb_node *tree_successor(c_rb *tree, c_rb_node *x);
// Non-zero when the tree holds a node.
int empty_c_rb(c_rb *tree);
