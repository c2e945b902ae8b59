// The red-black tree under the HAL's ordered map: byte-string keys and values,
// ordered by the caller's comparison.
#include "hal/c_rb.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// ---- clib objects -------------------------------------------------------------

std::unique_ptr<clib_object> new_clib_object(const void *src, size_t size)
{
    // A null source is accepted only with size 0, which makes an empty object.
    if (!src && size)
        return nullptr;
    try {
        auto obj = std::make_unique<clib_object>();
        auto *bytes = static_cast<const uint8_t *>(src);
        obj->raw_data.assign(bytes, bytes + size);
        return obj;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int32_t get_raw_clib_object(const clib_object *obj, std::vector<uint8_t> &out)
{
    try {
        // The copy is built aside, so `out` keeps its old contents when memory runs out.
        std::vector<uint8_t> copy;
        if (obj)
            copy = obj->raw_data;
        out = std::move(copy);
    } catch (const std::bad_alloc &) {
        return C_MAP_COPY_NO_MEMORY;
    }
    return C_MAP_OK;
}

int32_t replace_raw_clib_object(clib_object *obj, const void *src, size_t size)
{
    if (!obj || (!src && size))
        return C_MAP_COPY_NO_MEMORY;
    try {
        auto *bytes = static_cast<const uint8_t *>(src);
        // Copying before the swap keeps the old bytes on failure, and lets src point into the
        // object's own data. The old bytes are freed with `copy`.
        std::vector<uint8_t> copy(bytes, bytes + size);
        obj->raw_data.swap(copy);
    } catch (const std::bad_alloc &) {
        return C_MAP_COPY_NO_MEMORY;
    }
    return C_MAP_OK;
}

void delete_clib_object(std::unique_ptr<clib_object> obj)
{
    obj.reset();
}

void clib_copy(void *dst, const void *src, size_t size)
{
    // memcpy must not be given null pointers even for zero bytes, so an empty copy skips the call.
    if (size)
        std::memcpy(dst, src, size);
}

void clib_get(void *dst, const void *src, size_t size)
{
    if (size)
        std::memcpy(dst, src, size);
}

std::string clib_strdup(const char *text)
{
    return text ? std::string(text) : std::string();
}

// ---- the tree -------------------------------------------------------------------

namespace {

// A broken tree means memory has been overwritten or the tree was edited
// behind its back; carrying on would spread the damage, so stop the way an
// assertion does (also in builds without assertions).
[[noreturn]] void verify_failed(const char *property, const char *file, int line,
                                const char *function)
{
    // abort() need not flush buffered output, so what was already printed is pushed out first.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                 file, line, function, property);
    std::abort();
}

// The builtins name the caller's position (std::source_location is not
// available to every compiler the tree is built with).
void verify_that(bool holds, const char *property, const char *file = __builtin_FILE(),
                 int line = __builtin_LINE(), const char *function = __builtin_FUNCTION())
{
    if (!holds)
        verify_failed(property, file, line, function);
}

int debug_node_color(const c_rb *, const c_rb_node *x)
{
    return x->color;
}

// Walks the subtree at x, checking colours and that every path down to a
// leaf meets as many black nodes as the first path did.
void verify_subtree(const c_rb *pTree, const c_rb_node *x, int black_count, int *path_black_count)
{
    if (x == &pTree->sentinel) {
        black_count++; // the leaves are black
        // The first leaf reached sets the expected count, -1 meaning none yet. A black root with
        // two red children gives 2 on every path: the root and the leaf.
        if (*path_black_count < 0)
            *path_black_count = black_count;
        verify_that(black_count == *path_black_count, "black_count == *path_black_count");
        return;
    }
    verify_that(debug_node_color(pTree, x) == 1 || debug_node_color(pTree, x) == 0,
                "debug_node_color(pTree,x) == 1 || debug_node_color(pTree,x) == 0");
    if (debug_node_color(pTree, x) == 1) {
        verify_that(debug_node_color(pTree, x->left) == 0, "debug_node_color(pTree,x->left) == 0");
        verify_that(debug_node_color(pTree, x->right) == 0,
                    "debug_node_color(pTree,x->right) == 0");
        // The root's parent is the sentinel, which is black, so this check needs no special case
        // at the top.
        verify_that(debug_node_color(pTree, x->parent) == 0,
                    "debug_node_color(pTree,x->parent) == 0");
    } else {
        black_count++;
    }
    verify_subtree(pTree, x->left, black_count, path_black_count);
    verify_subtree(pTree, x->right, black_count, path_black_count);
}

// Visits every node, so each insert and each removal costs time in proportion to the map's size,
// not just its depth.
void verify_tree(const c_rb *pTree)
{
    const c_rb_node *root = pTree->root;
    verify_that(debug_node_color(pTree, root) == 0, "debug_node_color(pTree,root) == 0");
    int path_black_count = -1;
    verify_subtree(pTree, root, 0, &path_black_count);
}

// Lifts x's right child y into x's place and hands y's left subtree to x. Key order is unchanged
// and colours are left to the caller. The right child must be a real node, not the sentinel.
void left_rotate(c_rb *t, c_rb_node *x)
{
    c_rb_node *nil = &t->sentinel;
    c_rb_node *y = x->right;
    x->right = y->left;
    if (y->left != nil)
        y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        t->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void right_rotate(c_rb *t, c_rb_node *x)
{
    c_rb_node *nil = &t->sentinel;
    c_rb_node *y = x->left;
    x->left = y->right;
    // The sentinel's parent must not be overwritten here: during a removal x may be the sentinel,
    // and remove_fixup() still needs its parent link after rotating the sibling.
    if (y->right != nil)
        y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        t->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Repairs a red node under a red parent, the one rule a new red node can break below the root. The
// grandparent is a real node whenever the loop runs, because a red parent cannot be the root.
// Inserting 1, 2, 3 ends in the mirror branch: 2 turns black, 1 turns red, and rotating left at 1
// makes 2 the root.
void insert_fixup(c_rb *t, c_rb_node *z)
{
    while (z->parent->color == C_RB_RED) {
        c_rb_node *grand = z->parent->parent;
        if (z->parent == grand->left) {
            c_rb_node *uncle = grand->right;
            // With a red uncle, recolouring is enough: black counts stay equal, but the
            // grandparent is now red and may clash with its own parent, so the check resumes
            // there.
            if (uncle->color == C_RB_RED) {
                z->parent->color = C_RB_BLACK;
                uncle->color = C_RB_BLACK;
                grand->color = C_RB_RED;
                z = grand;
                continue;
            }
            // An inner child is first rotated to the outside; otherwise the rotation at the
            // grandparent would leave the two reds adjacent.
            if (z == z->parent->right) {
                z = z->parent;
                left_rotate(t, z);
            }
            z->parent->color = C_RB_BLACK;
            z->parent->parent->color = C_RB_RED;
            right_rotate(t, z->parent->parent);
        } else {
            c_rb_node *uncle = grand->left;
            if (uncle->color == C_RB_RED) {
                z->parent->color = C_RB_BLACK;
                uncle->color = C_RB_BLACK;
                grand->color = C_RB_RED;
                z = grand;
                continue;
            }
            if (z == z->parent->left) {
                z = z->parent;
                right_rotate(t, z);
            }
            z->parent->color = C_RB_BLACK;
            z->parent->parent->color = C_RB_RED;
            left_rotate(t, z->parent->parent);
        }
    }
    // Recolouring may have reached the root. Blackening it adds one to every path alike, so the
    // counts stay equal.
    t->root->color = C_RB_BLACK;
}

// Paths through x are one black node short. The loop moves that shortage up or settles it by
// rotation. The sibling w is a real node, since its side must hold at least one black node more
// than x's.
void remove_fixup(c_rb *t, c_rb_node *x)
{
    while (x != t->root && x->color == C_RB_BLACK) {
        if (x == x->parent->left) {
            c_rb_node *w = x->parent->right;
            // A red sibling is rotated above the parent, which gives x a black sibling, as the
            // cases below require.
            if (w->color == C_RB_RED) {
                w->color = C_RB_BLACK;
                x->parent->color = C_RB_RED;
                left_rotate(t, x->parent);
                w = x->parent->right;
            }
            // Reddening the sibling makes its side short as well, so the whole subtree is now one
            // short and the work moves to the parent.
            if (w->left->color == C_RB_BLACK && w->right->color == C_RB_BLACK) {
                w->color = C_RB_RED;
                x = x->parent;
                continue;
            }
            // Only the near nephew is red here. Rotating at w moves the red to the far side, where
            // the final rotation needs it.
            if (w->right->color == C_RB_BLACK) {
                w->left->color = C_RB_BLACK;
                w->color = C_RB_RED;
                right_rotate(t, w);
                w = x->parent->right;
            }
            // The sibling takes over the parent's place and colour, the parent adds a black node
            // on x's side, and the blackened far nephew makes up for the lost sibling. Nothing is
            // short any more, so x = root ends the loop.
            w->color = x->parent->color;
            x->parent->color = C_RB_BLACK;
            w->right->color = C_RB_BLACK;
            left_rotate(t, x->parent);
            x = t->root;
        } else {
            c_rb_node *w = x->parent->left;
            if (w->color == C_RB_RED) {
                w->color = C_RB_BLACK;
                x->parent->color = C_RB_RED;
                right_rotate(t, x->parent);
                w = x->parent->left;
            }
            if (w->right->color == C_RB_BLACK && w->left->color == C_RB_BLACK) {
                w->color = C_RB_RED;
                x = x->parent;
                continue;
            }
            if (w->left->color == C_RB_BLACK) {
                w->right->color = C_RB_BLACK;
                w->color = C_RB_RED;
                left_rotate(t, w);
                w = x->parent->left;
            }
            w->color = x->parent->color;
            x->parent->color = C_RB_BLACK;
            w->left->color = C_RB_BLACK;
            right_rotate(t, x->parent);
            x = t->root;
        }
    }
    // When the loop stopped at a red x, painting it black supplies the missing black node.
    x->color = C_RB_BLACK;
}

c_rb_node *subtree_min(const c_rb *t, c_rb_node *x)
{
    while (x->left != &t->sentinel)
        x = x->left;
    return x;
}

c_rb_node *subtree_max(const c_rb *t, c_rb_node *x)
{
    while (x->right != &t->sentinel)
        x = x->right;
    return x;
}

// The next node in key order, or the sentinel.
c_rb_node *successor(const c_rb *t, c_rb_node *x)
{
    const c_rb_node *nil = &t->sentinel;
    if (x->right != nil)
        return subtree_min(t, x->right);
    // Without a right subtree, the successor is the first ancestor reached from its left side. In
    // a tree of 1, 2, 3 rooted at 2, node 1 yields 2, while node 3 climbs past the root to the
    // sentinel.
    c_rb_node *y = x->parent;
    while (y != nil && x == y->right) {
        x = y;
        y = y->parent;
    }
    return y;
}

// The destructors get the stored bytes themselves: they are released right
// after, so nothing else can see what a destructor does to them.
void destroy_entry(const c_rb *t, c_rb_node *x)
{
    if (t->destruct_k_fn && x->key)
        t->destruct_k_fn(x->key->raw_data.data());
    if (t->destruct_v_fn && x->value)
        t->destruct_v_fn(x->value->raw_data.data());
}

// Children go first because their links live in the node being freed. The unique_ptr exists only
// to delete the node at the end of the scope.
void free_subtree(c_rb *t, c_rb_node *x)
{
    if (x == &t->sentinel)
        return;
    free_subtree(t, x->left);
    free_subtree(t, x->right);
    destroy_entry(t, x);
    std::unique_ptr<c_rb_node> gone(x);
}

c_rb_node *or_null(const c_rb *t, c_rb_node *x)
{
    return x == &t->sentinel ? nullptr : x;
}

} // namespace

// The sentinel stands for every leaf and for the root's parent. Nodes point at this embedded
// member, so a c_rb has to stay at its address once built.
c_rb::c_rb()
{
    sentinel.color = C_RB_BLACK;
    sentinel.left = sentinel.right = sentinel.parent = &sentinel;
    root = &sentinel;
}

// Runs the key and value destructors for entries still in the tree, so simply dropping the owning
// pointer is a full clean-up.
c_rb::~c_rb()
{
    free_subtree(this, root);
}

// The comparison gets the sought key first and the stored key second, and a negative result leads
// left. It is given no sizes, so it must know the key length by itself.
std::unique_ptr<c_rb> new_c_rb(c_compare_fn compare, c_destroy_fn key_destroy,
                               c_destroy_fn value_destroy)
{
    try {
        auto tree = std::make_unique<c_rb>();
        tree->compare_fn = compare;
        tree->destruct_k_fn = key_destroy;
        tree->destruct_v_fn = value_destroy;
        return tree;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int32_t insert_c_rb(c_rb *tree, const void *key, size_t key_size, const void *value,
                    size_t value_size)
{
    c_rb_node *nil = &tree->sentinel;
    c_rb_node *parent = nil;
    int side = 0;
    // `parent` and `side` outlast the loop and name the free slot. A duplicate is refused before
    // anything is allocated.
    for (c_rb_node *x = tree->root; x != nil; x = side < 0 ? x->left : x->right) {
        parent = x;
        side = tree->compare_fn(key, x->key->raw_data.data());
        if (side == 0)
            return C_MAP_DUPLICATE_KEY;
    }

    std::unique_ptr<c_rb_node> node;
    try {
        node = std::make_unique<c_rb_node>();
    } catch (const std::bad_alloc &) {
        return C_MAP_NO_MEMORY;
    }
    node->key = new_clib_object(key, key_size);
    // The tree has not been touched yet, so an early return frees the partial node and changes
    // nothing. A null key with a nonzero size ends here too.
    if (!node->key)
        return C_MAP_NO_MEMORY;
    if (value) {
        node->value = new_clib_object(value, value_size);
        if (!node->value)
            return C_MAP_NO_MEMORY;
    }

    // From here the tree owns the node through plain links, and only removal or free_subtree()
    // gives it back.
    c_rb_node *z = node.release();
    z->left = z->right = nil;
    z->parent = parent;
    // A red node leaves all black counts as they were, so only its colour against the parent's
    // needs repair.
    z->color = C_RB_RED;
    if (parent == nil)
        tree->root = z;
    else if (side < 0)
        parent->left = z;
    else
        parent->right = z;
    insert_fixup(tree, z);
    verify_tree(tree);
    return C_MAP_OK;
}

c_rb_node *find_c_rb(c_rb *tree, const void *key)
{
    c_rb_node *nil = &tree->sentinel;
    c_rb_node *x = tree->root;
    while (x != nil) {
        int c = tree->compare_fn(key, x->key->raw_data.data());
        if (c == 0)
            return x;
        x = c < 0 ? x->left : x->right;
    }
    return nullptr;
}

// Returns the node holding the removed entry, or null when the key is absent. The key and value
// destructors are not called; the caller just owns the copies.
std::unique_ptr<c_rb_node> remove_c_rb(c_rb *tree, const void *key)
{
    c_rb_node *z = find_c_rb(tree, key);
    if (!z)
        return nullptr;
    c_rb_node *nil = &tree->sentinel;
    // The node taken out of the tree: z itself when it has a free side, else
    // its successor, whose entry moves into z's place.
    c_rb_node *y = (z->left == nil || z->right == nil) ? z : successor(tree, z);
    c_rb_node *x = y->left != nil ? y->left : y->right;
    // Done even when x is the sentinel: remove_fixup() starts from x and has to find its parent.
    x->parent = y->parent;
    if (y->parent == nil)
        tree->root = x;
    else if (y == y->parent->left)
        y->parent->left = x;
    else
        y->parent->right = x;
    // Swapping the entries leaves the removed one in y. Taking 2 out of 1, 2, 3 unlinks the node
    // that held 3, and the root now holds 3. A pointer kept to that successor node would thus
    // refer to the removed entry.
    if (y != z) {
        std::swap(z->key, y->key);
        std::swap(z->value, y->value);
    }
    // The colour of y counts, not that of z, because y's position is the one that vanished. Losing
    // a red node shortens no path.
    if (y->color == C_RB_BLACK)
        remove_fixup(tree, x);
    // Puts back the sentinel's link to itself, which the unlinking above may have pointed at a
    // tree node.
    nil->parent = nil;
    verify_tree(tree);

    y->left = y->right = y->parent = nullptr;
    return std::unique_ptr<c_rb_node>(y);
}

int32_t delete_c_rb(std::unique_ptr<c_rb> tree)
{
    tree.reset();
    return C_MAP_OK;
}

// An empty tree's root is the sentinel, which comes back as null, so an iterator over an empty map
// ends at its first step.
c_rb_node *minimum_c_rb(c_rb *tree, c_rb_node *x)
{
    if (!x || x == &tree->sentinel)
        return nullptr;
    return subtree_min(tree, x);
}

c_rb_node *maximum_c_rb(c_rb *tree, c_rb_node *x)
{
    if (!x || x == &tree->sentinel)
        return nullptr;
    return subtree_max(tree, x);
}

// Callers see null after the last entry; the sentinel stays an internal detail.
c_rb_node *tree_successor(c_rb *tree, c_rb_node *x)
{
    if (!x || x == &tree->sentinel)
        return nullptr;
    return or_null(tree, successor(tree, x));
}

// Yields 1 while the tree holds entries and 0 when the root is the sentinel.
int empty_c_rb(c_rb *tree)
{
    return tree->root != &tree->sentinel;
}
