// Printed forms of every item type in both encodings, escaping, and the
// growth rules of the reply and print buffers.
#include <gtest/gtest.h>

#include <functional>

#include "api/api_items.h"
#include "api/api_klist.h"

namespace {

// Each row holds a callback that adds items to a list, plus the exact text expected in both
// encodings. printed() runs the callback on a new list for every call, because printing uses the
// list up, and returns what landed in a new reply buffer. The remaining tests take escape_string,
// the buffer's capacity and the item pool on their own. Comparisons are byte for byte, so a change
// in digits or separators fails here.
struct form_case {
    const char *what;
    std::function<void(api_list &)> add;
    const char *plain;
    const char *json;
};

// precom asks for a comma in front of the block, for a block that follows another.
std::string printed(const std::function<void(api_list &)> &add, bool isjson, bool precom = false)
{
    reply_buffer io = reply_new();
    api_list root;
    add(root);
    print_data(io, root, isjson, precom);
    EXPECT_TRUE(root.empty()); // printing frees the list
    return io.text;
}

TEST(ApiItems, EveryTypePrintsItsForm)
{
    // A plain block ends in a bar even when empty, while JSON gets no separator. An escape item
    // guards the plain separators, and a string item leaves them as they are, but JSON escapes
    // quotes and backslashes for both. Numbers are scaled or rounded by type: elapsed 59.6 prints
    // 60, percent 0.125 prints 12.5000, and the 7 microseconds of a timeval are padded to six
    // digits, 5.000007. A missing value prints (null), quoted in JSON.
    const form_case cases[] = {
        {"escape", [](api_list &r) { api_add_escape(r, "V", "a,b=c|d\\e\"f"); },
         "V=a\\,b\\=c\\|d\\\\e\"f|", "{\"V\":\"a,b=c|d\\\\e\\\"f\"}"},
        {"string keeps separators", [](api_list &r) { api_add_string(r, "V", "a,b"); }, "V=a,b|",
         "{\"V\":\"a,b\"}"},
        {"string from configuration",
         [](api_list &r) { api_add_string(r, "V", "w\"1\"\\x"); }, "V=w\"1\"\\x|",
         "{\"V\":\"w\\\"1\\\"\\\\x\"}"},
        {"const", [](api_list &r) { api_add_const(r, "V", "Linux"); }, "V=Linux|",
         "{\"V\":\"Linux\"}"},
        {"uint8", [](api_list &r) { api_add_uint8(r, "V", 255); }, "V=255|", "{\"V\":255}"},
        {"int16", [](api_list &r) { api_add_int16(r, "V", -3); }, "V=-3|", "{\"V\":-3}"},
        {"uint16", [](api_list &r) { api_add_uint16(r, "V", 65535); }, "V=65535|",
         "{\"V\":65535}"},
        {"int", [](api_list &r) { api_add_int(r, "V", -7); }, "V=-7|", "{\"V\":-7}"},
        {"uint", [](api_list &r) { api_add_uint(r, "V", 4000000000u); }, "V=4000000000|",
         "{\"V\":4000000000}"},
        {"uint32", [](api_list &r) { api_add_uint32(r, "V", 7); }, "V=7|", "{\"V\":7}"},
        {"hex32", [](api_list &r) { api_add_hex32(r, "V", 255); }, "V=0x000000ff|",
         "{\"V\":\"0x000000ff\"}"},
        {"uint64", [](api_list &r) { api_add_uint64(r, "V", 18446744073709551615ull); },
         "V=18446744073709551615|", "{\"V\":18446744073709551615}"},
        {"int64", [](api_list &r) { api_add_int64(r, "V", -5); }, "V=-5|", "{\"V\":-5}"},
        {"double", [](api_list &r) { api_add_double(r, "V", 1.5); }, "V=1.500000|",
         "{\"V\":1.500000}"},
        {"elapsed", [](api_list &r) { api_add_elapsed(r, "V", 59.6); }, "V=60|", "{\"V\":60}"},
        {"bool true", [](api_list &r) { api_add_bool(r, "V", true); }, "V=true|",
         "{\"V\":true}"},
        {"bool false", [](api_list &r) { api_add_bool(r, "V", false); }, "V=false|",
         "{\"V\":false}"},
        {"timeval", [](api_list &r) { api_add_timeval(r, "V", 5, 7); }, "V=5.000007|",
         "{\"V\":5.000007}"},
        {"timeval zero", [](api_list &r) { api_add_timeval(r, "V", 0, 0); }, "V=0.000000|",
         "{\"V\":0.000000}"},
        {"time", [](api_list &r) { api_add_time(r, "V", 1700000000u); }, "V=1700000000|",
         "{\"V\":1700000000}"},
        {"mhs", [](api_list &r) { api_add_mhs(r, "V", 1.234); }, "V=1.23|", "{\"V\":1.23}"},
        {"mhtotal", [](api_list &r) { api_add_mhtotal(r, "V", 1.23456); }, "V=1.2346|",
         "{\"V\":1.2346}"},
        {"temp", [](api_list &r) { api_add_temp(r, "V", 61.25f); }, "V=61.25|",
         "{\"V\":61.25}"},
        {"utility", [](api_list &r) { api_add_utility(r, "V", 2.0); }, "V=2.00|",
         "{\"V\":2.00}"},
        {"freq", [](api_list &r) { api_add_freq(r, "V", 600); }, "V=600.00|", "{\"V\":600.00}"},
        {"volts", [](api_list &r) { api_add_volts(r, "V", 0.75f); }, "V=0.750|",
         "{\"V\":0.750}"},
        {"hs", [](api_list &r) { api_add_hs(r, "V", 0.5); }, "V=0.500000000000000|",
         "{\"V\":0.500000000000000}"},
        {"diff", [](api_list &r) { api_add_diff(r, "V", 4); }, "V=4.00000000|",
         "{\"V\":4.00000000}"},
        {"percent", [](api_list &r) { api_add_percent(r, "V", 0.125); }, "V=12.5000|",
         "{\"V\":12.5000}"},
        {"avg", [](api_list &r) { api_add_avg(r, "V", 2.5f); }, "V=2.500|", "{\"V\":2.500}"},
        {"no value", [](api_list &r) { api_add_data_full(r, "V", API_INT, nullptr); },
         "V=(null)|", "{\"V\":\"(null)\"}"},
        {"unknown type", [](api_list &r) { int v = 1; api_add_data_full(r, "V", 99, &v); },
         "V=Unknown|", "{\"V\":\"Unknown\"}"},
        {"empty list", [](api_list &) {}, "|", "{}"},
        {"two items in order",
         [](api_list &r) {
             // A list that put new items at its head would print B before A.
             api_add_int(r, "A", 1);
             api_add_const(r, "B", "x");
         },
         "A=1,B=x|", "{\"A\":1,\"B\":\"x\"}"},
    };
    // The same callback serves both encodings, so it must not keep state between calls.
    for (const form_case &c : cases) {
        EXPECT_EQ(printed(c.add, false), c.plain) << c.what;
        EXPECT_EQ(printed(c.add, true), c.json) << c.what;
    }
}

TEST(ApiItems, LeadingCommaStartsTheBlock)
{
    auto add = [](api_list &r) { api_add_int(r, "A", 1); };
    // The comma comes before the whole block, outside the brace in JSON.
    EXPECT_EQ(printed(add, false, true), ",A=1|");
    EXPECT_EQ(printed(add, true, true), ",{\"A\":1}");
}

TEST(ApiItems, EscapingPerMode)
{
    struct {
        const char *in;
        bool isjson;
        const char *out;
    } cases[] = {
        {"plain", false, "plain"},
        {"a,b", false, "a\\,b"},
        {"k=v|x\\y", false, "k\\=v\\|x\\\\y"},
        {"say \"hi\"", false, "say \"hi\""},
        {"say \"hi\"", true, "say \\\"hi\\\""},
        {"back\\slash", true, "back\\\\slash"},
        {"a,b=c|d", true, "a,b=c|d"},
        // Texts a client can put in a command name: control characters and
        // bytes that are not UTF-8 cannot stand in a JSON string.
        {"line\nfeed", true, "line\\u000afeed"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"bad\xff", true, "bad\\ufffd"},
        {"\xc3", true, "\\ufffd"},
        {"line\nfeed", false, "line\nfeed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape_string(c.in, c.isjson), c.out) << c.in;
}

TEST(ApiReplyBuffer, GrowsByTheRule)
{
    // The reply buffer reports a capacity of its own, which follows a fixed rule and is checked
    // apart from the text's length.
    reply_buffer io = reply_new();
    EXPECT_EQ(io.capacity, 65536u);
    // Fits with its 12 spare bytes: no growth.
    reply_append(io, std::string(65536 - 12, 'a'));
    // 65524 characters and 12 spare bytes make exactly 65536, which still fits.
    EXPECT_EQ(io.capacity, 65536u);
    // One more byte: a step of 128 KiB.
    reply_append(io, "b");
    // 65525 + 12 = 65537 is one too many, so the capacity becomes 196608.
    EXPECT_EQ(io.capacity, 65536u + 131072u);
    // Far more than a step: whole 64 KiB units with two to spare.
    size_t used = io.text.size();
    reply_append(io, std::string(500000, 'c'));
    size_t needed = used + 500000 + 12;
    // With used at 65525, needed is 565537. That holds 8 whole units of 65536, so the capacity
    // becomes 10 units, 655360; one more step of 131072 would have reached only 327680.
    EXPECT_EQ(io.capacity, (needed / 65536 + 2) * 65536);
    // The spare bytes count towards the capacity but are not part of the text.
    EXPECT_EQ(io.text.size(), used + 500000);
}

TEST(ApiKList, BatchIsCutAtTheLimit)
{
    // Items are made in batches of 2 up to a limit of 3, and the first batch exists as soon as the
    // list does.
    auto list = k_new_list<int>("Test", 2, 3, true);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->total, 2);
    k_item<int> *a = k_unlink_head(*list);
    k_item<int> *b = k_unlink_head(*list);
    ASSERT_TRUE(a && b);
    // count is the number of items still in the list, while total is the number ever made, so
    // taking items out lowers only count.
    EXPECT_EQ(list->count, 0);
    // Empty again: the next batch is one item, the limit's remainder.
    k_item<int> *c = k_unlink_head(*list);
    ASSERT_TRUE(c);
    // The refill is min(2, 3 - 2) = 1 item.
    EXPECT_EQ(list->total, 3);
    // At the limit with nothing left in the list, the caller gets null and has to handle it.
    EXPECT_EQ(k_unlink_head(*list), nullptr);
    c->data = 7;
    k_add_head(*list, c);
    // The item just put back is the first to come out again, with its data cleared; the 7 shows
    // that the clearing really happens.
    k_item<int> *again = k_unlink_head_zero(*list);
    EXPECT_EQ(again, c);
    EXPECT_EQ(again->data, 0);
}

TEST(ApiKList, InvalidArgumentsMakeNoList)
{
    // Bad arguments are reported by a null result, so a caller must test the list before using it.
    EXPECT_EQ(k_new_list<int>("Bad", 0, 0, false), nullptr);
    EXPECT_EQ(k_new_list<int>("Bad", 1, -1, false), nullptr);
}

} // namespace
