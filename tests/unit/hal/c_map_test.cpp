// Tests of the HAL's ordered map: insertion, key order, copies in and out,
// removal and the destructors called on every entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "hal/c_map.h"
#include "support/death_style.h"

namespace {

// Covers three layers: the c_map handle with its iterator, the clib_object byte buffers that hold
// keys and values, and the c_rb red-black tree. Keys and values are ints passed as raw bytes. The
// destructors given to the map append to two global vectors, which SetUp empties, so a test sees
// only the calls it caused. The tree tests read the order by walking from the minimum through the
// successors, and the last group repaints a node by hand and expects the next change to end the
// process.
std::vector<int> seen_keys;   // what the key destructor was called with
std::vector<int> seen_values; // what the value destructor was called with

void record_key(void *bytes)
{
    int k;
    // Copied out rather than read through a cast pointer, so nothing depends on how the bytes are
    // aligned.
    std::memcpy(&k, bytes, sizeof k);
    seen_keys.push_back(k);
}

void record_value(void *bytes)
{
    int v;
    std::memcpy(&v, bytes, sizeof v);
    seen_values.push_back(v);
}

int as_int(const std::vector<uint8_t> &bytes)
{
    int v = 0;
    EXPECT_EQ(bytes.size(), sizeof v);
    // The copy is cut to the shorter size because the EXPECT above does not stop the function; a
    // short buffer is then not read past its end.
    std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof v));
    return v;
}

class CMapTest : public testing::Test {
  protected:
    void SetUp() override
    {
        seen_keys.clear();
        seen_values.clear();
        map_ = new_c_map(c_map_compare_int, record_key, record_value);
        ASSERT_NE(map_, nullptr);
    }

    // Without a value the key goes in with a null pointer and size 0, which the map accepts as an
    // entry holding only a key.
    int32_t insert(int key, std::optional<int> value)
    {
        return insert_c_map(map_.get(), &key, sizeof key, value ? &*value : nullptr,
                            value ? sizeof *value : 0);
    }
    // Meant for keys that have a value: an entry with only a key would hand as_int an empty buffer
    // and fail its size check.
    std::optional<int> find(int key)
    {
        std::vector<uint8_t> out;
        if (find_c_map(map_.get(), &key, out) != 1)
            return std::nullopt;
        return as_int(out);
    }
    // The values in iteration order.
    std::vector<int> values()
    {
        std::vector<int> out;
        auto it = new_iterator_c_map(map_.get());
        while (const clib_object *v = it->get_next(it.get())) {
            std::vector<uint8_t> bytes;
            EXPECT_EQ(it->get_value(v, bytes), C_MAP_OK);
            // -1 marks an entry with only a key, so it stays visible in the order.
            out.push_back(bytes.empty() ? -1 : as_int(bytes));
        }
        EXPECT_EQ(it->get_next(it.get()), nullptr); // stays at the end
        delete_iterator_c_map(std::move(it));
        return out;
    }

    // Destroying the handle runs the destructors on what is left, so the vectors also change after
    // a test body ends.
    std::unique_ptr<c_map> map_;
};

TEST_F(CMapTest, SecondInsertOfAKeyIsRefused)
{
    EXPECT_EQ(insert(5, 50), C_MAP_OK);
    EXPECT_EQ(insert(5, 51), C_MAP_DUPLICATE_KEY);
    // Pins the number itself, as callers may compare against 401.
    EXPECT_EQ(C_MAP_DUPLICATE_KEY, 401);
    EXPECT_EQ(values(), std::vector<int>{50});
    EXPECT_EQ(find(5), 50);
}

TEST_F(CMapTest, IteratesValuesInKeyOrder)
{
    for (int k : {3, 1, 2})
        ASSERT_EQ(insert(k, k * 10), C_MAP_OK);
    EXPECT_EQ(values(), (std::vector<int>{10, 20, 30}));
}

TEST_F(CMapTest, NegativeAndExtremeIntKeysOrderCorrectly)
{
    // The values are the positions in this list, which makes the order readable below. A
    // comparison by subtraction would go wrong here, as INT32_MIN minus 7 does not fit an int.
    const std::vector<int> keys = {0, INT32_MAX, -1, INT32_MIN, 7};
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(insert(keys[i], static_cast<int>(i)), C_MAP_OK);
    // INT32_MIN, -1, 0, 7, INT32_MAX
    EXPECT_EQ(values(), (std::vector<int>{3, 2, 0, 4, 1}));
}

TEST_F(CMapTest, FindHandsOutACopy)
{
    ASSERT_EQ(insert(4, 40), C_MAP_OK);
    int key = 4;
    std::vector<uint8_t> out;
    EXPECT_EQ(find_c_map(map_.get(), &key, out), 1);
    EXPECT_EQ(as_int(out), 40);
    // Overwriting the returned bytes must not reach the entry in the map.
    out.assign(out.size(), 0xFF);
    EXPECT_EQ(find(4), 40);
    EXPECT_EQ(exists_c_map(map_.get(), &key), 1);
}

TEST_F(CMapTest, FindOfAnAbsentKeyLeavesTheOutputAlone)
{
    ASSERT_EQ(insert(4, 40), C_MAP_OK);
    int key = 9;
    // Filled beforehand so that untouched can be told from cleared.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(find_c_map(map_.get(), &key, out), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(exists_c_map(map_.get(), &key), 0);
}

TEST_F(CMapTest, RemoveFreesWithoutDestructors)
{
    int key = 1;
    // Removal answers the same for an empty map, an absent key and a removed one, so exists_c_map
    // is needed to learn whether a key is there.
    EXPECT_EQ(remove_c_map(map_.get(), &key), C_MAP_OK); // empty map
    for (int k : {1, 2, 3})
        ASSERT_EQ(insert(k, k * 10), C_MAP_OK);
    key = 9;
    EXPECT_EQ(remove_c_map(map_.get(), &key), C_MAP_OK); // absent
    key = 2;
    EXPECT_EQ(remove_c_map(map_.get(), &key), C_MAP_OK);
    EXPECT_EQ(exists_c_map(map_.get(), &key), 0);
    EXPECT_EQ(values(), (std::vector<int>{10, 30}));
    // Neither destructor runs on removal. A caller whose values own something must release it
    // before removing the key.
    EXPECT_TRUE(seen_keys.empty());
    EXPECT_TRUE(seen_values.empty());
}

TEST_F(CMapTest, DeleteCallsDestructorsOnEveryEntry)
{
    ASSERT_EQ(insert(1, 10), C_MAP_OK);
    ASSERT_EQ(insert(2, std::nullopt), C_MAP_OK);
    ASSERT_EQ(insert(3, 30), C_MAP_OK);
    EXPECT_EQ(delete_c_map(std::move(map_)), C_MAP_OK);
    // Three keys but two values: the entry without a value causes no value destructor call. The
    // order of the calls is left open.
    EXPECT_THAT(seen_keys, testing::UnorderedElementsAre(1, 2, 3));
    EXPECT_THAT(seen_values, testing::UnorderedElementsAre(10, 30));
}

TEST_F(CMapTest, DroppingTheHandleAlsoCallsDestructors)
{
    ASSERT_EQ(insert(1, 10), C_MAP_OK);
    map_.reset();
    EXPECT_EQ(seen_keys, std::vector<int>{1});
    EXPECT_EQ(seen_values, std::vector<int>{10});
}

TEST_F(CMapTest, KeyStoredAloneDoesNotEndTheIteration)
{
    ASSERT_EQ(insert(1, 10), C_MAP_OK);
    ASSERT_EQ(insert(2, std::nullopt), C_MAP_OK);
    ASSERT_EQ(insert(3, 30), C_MAP_OK);
    EXPECT_EQ(values(), (std::vector<int>{10, -1, 30}));
    int key = 2;
    std::vector<uint8_t> out = {9};
    // The result 1 says the key is there and the emptied output says it has no value, so an empty
    // output alone does not mean absent.
    EXPECT_EQ(find_c_map(map_.get(), &key, out), 1);
    EXPECT_TRUE(out.empty());
}

TEST_F(CMapTest, IteratorReplacesValuesInPlace)
{
    for (int k : {2, 1, 3})
        ASSERT_EQ(insert(k, k * 10), C_MAP_OK);
    ASSERT_EQ(insert(4, std::nullopt), C_MAP_OK);
    auto it = new_iterator_c_map(map_.get());
    int fresh = 0;
    // Before the first get_next the iterator stands on no entry, and after the last one it does so
    // again, so there is nothing to replace.
    EXPECT_EQ(it->replace_value(it.get(), &fresh, sizeof fresh), C_ITERATOR_NO_ENTRY);
    std::vector<int> keys;
    while (it->get_next(it.get())) {
        int k;
        // get_next hands out the value, so the key has to be read from the current node.
        std::memcpy(&k, it->current->key->raw_data.data(), sizeof k);
        keys.push_back(k);
        fresh = k * 100;
        // Key 4 had no value and gains one here: 4 x 100 appears as 400 at the end.
        EXPECT_EQ(it->replace_value(it.get(), &fresh, sizeof fresh), C_MAP_OK);
    }
    EXPECT_EQ(it->replace_value(it.get(), &fresh, sizeof fresh), C_ITERATOR_NO_ENTRY);
    delete_iterator_c_map(std::move(it));
    EXPECT_EQ(keys, (std::vector<int>{1, 2, 3, 4}));
    // The old values went through the value destructor, the keyless one not.
    EXPECT_EQ(seen_values, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(values(), (std::vector<int>{100, 200, 300, 400}));
}

TEST(CMapNullHandle, EveryOperationAnswers)
{
    int key = 1, value = 2;
    std::vector<uint8_t> out = {7};
    EXPECT_EQ(insert_c_map(nullptr, &key, sizeof key, &value, sizeof value), C_MAP_NULL_HANDLE);
    EXPECT_EQ(C_MAP_NULL_HANDLE, 501);
    EXPECT_EQ(remove_c_map(nullptr, &key), C_MAP_NULL_HANDLE);
    // Lookups have no error code for a null handle; they answer 0 as for an absent key and leave
    // the output alone.
    EXPECT_EQ(find_c_map(nullptr, &key, out), 0);
    EXPECT_EQ(out, std::vector<uint8_t>{7});
    EXPECT_EQ(exists_c_map(nullptr, &key), 0);
    EXPECT_EQ(delete_c_map(nullptr), C_MAP_OK);
    EXPECT_EQ(new_iterator_c_map(nullptr), nullptr);
}

TEST(ClibObject, CopiesInAndOut)
{
    const uint8_t bytes[] = {1, 2, 3};
    auto obj = new_clib_object(bytes, sizeof bytes);
    ASSERT_NE(obj, nullptr);
    std::vector<uint8_t> out;
    EXPECT_EQ(get_raw_clib_object(obj.get(), out), C_MAP_OK);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    const uint8_t other[] = {9, 8};
    // The new content may differ in length, here two bytes in place of three. The copy taken
    // earlier keeps its three bytes.
    EXPECT_EQ(replace_raw_clib_object(obj.get(), other, sizeof other), C_MAP_OK);
    EXPECT_EQ(obj->raw_data, (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    delete_clib_object(std::move(obj));

    // A null pointer with a length is refused, while null with length 0 makes a valid empty
    // object.
    EXPECT_EQ(new_clib_object(nullptr, 4), nullptr);
    auto empty = new_clib_object(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->raw_data.empty());

    uint8_t dst[3] = {};
    clib_copy(dst, bytes, sizeof bytes);
    EXPECT_EQ(dst[2], 3);
    // Overwrites only the first two bytes, so dst goes from 1, 2, 3 to 9, 8, 3.
    clib_get(dst, other, sizeof other);
    EXPECT_EQ(dst[0], 9);
    EXPECT_EQ(clib_strdup("gpio"), "gpio");
    EXPECT_EQ(clib_strdup(nullptr), "");
}

class CRbTest : public testing::Test {
  protected:
    void SetUp() override
    {
        tree_ = new_c_rb(c_map_compare_int, nullptr, nullptr);
        ASSERT_NE(tree_, nullptr);
    }
    // Returns void so that ASSERT can be used. The value is ten times the key, so a key and value
    // that no longer belong together are noticed.
    void insert(int key)
    {
        int value = key * 10;
        ASSERT_EQ(insert_c_rb(tree_.get(), &key, sizeof key, &value, sizeof value), C_MAP_OK);
    }
    static int key_of(const c_rb_node *n)
    {
        int k;
        std::memcpy(&k, n->key->raw_data.data(), sizeof k);
        return k;
    }
    std::vector<int> keys()
    {
        std::vector<int> out;
        // The successor of the greatest key is null and ends the walk; for an empty tree the
        // minimum is already null.
        for (c_rb_node *n = minimum_c_rb(tree_.get(), tree_->root); n;
             n = tree_successor(tree_.get(), n))
            out.push_back(key_of(n));
        return out;
    }

    std::unique_ptr<c_rb> tree_;
};

TEST_F(CRbTest, EmptyTreeHasNoNodes)
{
    // The result is 0 for an empty tree and nonzero for one with entries, the reverse of what the
    // name suggests.
    EXPECT_EQ(empty_c_rb(tree_.get()), 0);
    EXPECT_EQ(minimum_c_rb(tree_.get(), tree_->root), nullptr);
    EXPECT_EQ(maximum_c_rb(tree_.get(), tree_->root), nullptr);
    int key = 1;
    EXPECT_EQ(find_c_rb(tree_.get(), &key), nullptr);
    EXPECT_EQ(remove_c_rb(tree_.get(), &key), nullptr);
}

TEST_F(CRbTest, RemovedNodeCarriesTheRemovedEntry)
{
    for (int k = 1; k <= 7; k++)
        insert(k);
    EXPECT_NE(empty_c_rb(tree_.get()), 0);
    EXPECT_EQ(key_of(maximum_c_rb(tree_.get(), tree_->root)), 7);
    // 4 sits high in the tree with two children, so its successor's entry
    // moves into its place.
    int key = 4;
    c_rb_node *inner = find_c_rb(tree_.get(), &key);
    ASSERT_NE(inner, nullptr);
    // A missing child is the tree's own sentinel and not null, so that is what to compare with.
    ASSERT_TRUE(inner->left != &tree_->sentinel && inner->right != &tree_->sentinel);
    // The caller owns the returned node. It must hold key 4 and value 40, although the entry of 5,
    // the successor, has taken that place in the tree.
    std::unique_ptr<c_rb_node> gone = remove_c_rb(tree_.get(), &key);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(key_of(gone.get()), 4);
    int value;
    std::memcpy(&value, gone->value->raw_data.data(), sizeof value);
    EXPECT_EQ(value, 40);
    EXPECT_EQ(keys(), (std::vector<int>{1, 2, 3, 5, 6, 7}));
}

// Random inserts and removes against std::map: the tree verifies itself
// after every change, and its order and contents must match.
TEST_F(CRbTest, MatchesAReferenceMapUnderRandomChanges)
{
    // The fixed seed repeats the same sequence in each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(20240601);
    // 4000 steps over only 300 keys make duplicate inserts and removals of absent keys frequent.
    std::uniform_int_distribution<int> pick(0, 299);
    std::map<int, int> ref;
    for (int step = 0; step < 4000; step++) {
        int key = pick(rng);
        // About one step in three removes, so the tree grows at first and is changed in both
        // directions.
        if (rng() % 3 == 0) {
            std::unique_ptr<c_rb_node> gone = remove_c_rb(tree_.get(), &key);
            ASSERT_EQ(gone != nullptr, ref.erase(key) == 1) << "step " << step;
            if (gone) {
                ASSERT_EQ(key_of(gone.get()), key);
            }
        } else {
            int value = key * 10;
            int32_t rc = insert_c_rb(tree_.get(), &key, sizeof key, &value, sizeof value);
            // Compared before the reference is changed, because count must still show whether the
            // key was there. emplace then leaves an existing key as it is, just as the tree
            // refuses a duplicate.
            ASSERT_EQ(rc, ref.count(key) ? C_MAP_DUPLICATE_KEY : C_MAP_OK) << "step " << step;
            ref.emplace(key, value);
        }
        if (step % 100 == 0) {
            std::vector<int> want;
            for (const auto &[k, v] : ref)
                want.push_back(k);
            ASSERT_EQ(keys(), want) << "step " << step;
        }
    }
    // The last step, 3999, is not a multiple of 100, so the final state needs a comparison of its
    // own.
    std::vector<int> want;
    for (const auto &[k, v] : ref)
        want.push_back(k);
    EXPECT_EQ(keys(), want);
}

// A tree damaged behind its back is caught by the verification that follows
// the next change, naming the broken property.
struct damage_case {
    // Becomes part of the test's name, so only letters, digits and underscores will do.
    const char *name;
    std::vector<int> keys;
    int damaged_key;
    int color;
    bool insert; // else remove
    int changed_key;
    // The asserted expression exactly as it is printed, spaces included.
    const char *property;
};

class CRbDamage : public testing::TestWithParam<damage_case> {};

TEST_P(CRbDamage, EndsTheProcessNamingTheProperty)
{
    // Has to be set before EXPECT_DEATH, which reads the flag when it starts the child.
    GTEST_FLAG_SET(death_test_style, reexec_death_test_style());
    const damage_case c = GetParam();
    auto tree = new_c_rb(c_map_compare_int, nullptr, nullptr);
    for (int k : c.keys)
        ASSERT_EQ(insert_c_rb(tree.get(), &k, sizeof k, nullptr, 0), C_MAP_OK);
    c_rb_node *node = find_c_rb(tree.get(), &c.damaged_key);
    ASSERT_NE(node, nullptr);
    // Written straight into the node, so nothing notices until the next insert or remove verifies
    // the tree.
    node->color = c.color;
    // The change runs in a child process, so the tree in this one is not touched by it. The text
    // is matched as a plain substring because the expressions contain brackets, bars and stars,
    // which a regular expression would interpret.
    EXPECT_DEATH(
        {
            if (c.insert)
                insert_c_rb(tree.get(), &c.changed_key, sizeof c.changed_key, nullptr, 0);
            else
                remove_c_rb(tree.get(), &c.changed_key);
        },
        testing::HasSubstr(std::string("Assertion `") + c.property + "' failed."));
}

// The change in each row must not repair the damage on its way. Some damage breaks several
// properties, so the order of the verification decides which is named: a red root 2 above red 1 is
// reported as the root, and a red 3 above red 4, which also shortens the black count on that side,
// as the red child. In black_height, painting 1 black gives the left side one black node more than
// the right.
INSTANTIATE_TEST_SUITE_P(
    Properties, CRbDamage,
    testing::Values(
        // 2 black above red 1 and red 3; removing red 3 needs no repair
        damage_case{"root_black", {1, 2, 3}, 2, C_RB_RED, false, 3,
                    "debug_node_color(pTree,root) == 0"},
        damage_case{"red_or_black", {1, 2, 3}, 1, 7, false, 3,
                    "debug_node_color(pTree,x) == 1 || debug_node_color(pTree,x) == 0"},
        damage_case{"black_height", {1, 2, 3}, 1, C_RB_BLACK, false, 3,
                    "black_count == *path_black_count"},
        // 2 black over black 1 and black 3, 4 red under 3; 0 goes under 1
        damage_case{"red_child", {1, 2, 3, 4}, 3, C_RB_RED, true, 0,
                    "debug_node_color(pTree,x->right) == 0"}),
    [](const testing::TestParamInfo<damage_case> &info) { return info.param.name; });

} // namespace
