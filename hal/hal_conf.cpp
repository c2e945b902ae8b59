// The board description "hal_conf.json": chain, fan, LED and key tables read
// once at bring-up and looked up afterwards.
#include "hal/hal_conf.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <jansson.h>
#include <memory>

#include "common/general/json_ref.h"
#include "hal/hal_print.h"

namespace
{

// A slot no file entry filled keeps -1 in all four fields, and hal_chain_max_num relies on that to
// find the end of the table. A key missing from a present entry reads as 0 instead, so {"id": 1}
// still counts as a chain. The member order matters, as hal_load_conf fills entries by position.
struct chain_entry {
    int32_t id = -1;
    int32_t uart = -1;
    int32_t plug = -1;
    int32_t reset = -1;
};

// An id of -1 marks a free slot for hal_fan_number; name is the value hal_fan_addr hands out.
struct fan_entry {
    int32_t id = -1;
    int32_t name = -1;
    int32_t max = -1;
};

// Written by hal_load_conf during bring-up, before any other thread reads
// the description; `loaded` publishes it.
std::array<chain_entry, HAL_CONF_CHAINS> chains;
std::array<fan_entry, HAL_CONF_FANS> fans;
// These four are not reset when a load starts: the getters hide them until a load succeeds, and by
// then each has been overwritten.
int32_t led_red = -1;
int32_t led_green = -1;
int32_t key_reset = -1;
int32_t key_ipreport = -1;
std::atomic<bool> loaded{false};

// A missing key, or one that is not an integer, reads as 0.
int32_t int_field(const json_t *object, const char *key)
{
    return static_cast<int32_t>(json_integer_value(json_object_get(object, key)));
}

bool unset(int32_t value)
{
    return value == -1;
}

// With duplicate ids the lowest slot wins. The pointer refers into the static table, so a later
// load changes what it points to.
const chain_entry *chain_with_id(int id)
{
    for (const chain_entry &entry : chains)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

const fan_entry *fan_with_id(int id)
{
    for (const fan_entry &entry : fans)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

// Reads one of the integer keys at the top level; false when it is absent
// or not an integer.
bool top_int(const json_t *root, const char *key, int32_t *out)
{
    // The lookup gives null for an absent key, which the integer test rejects too. A real such as
    // 5.0 also fails, and *out is then left untouched.
    const json_t *value = json_object_get(root, key);
    if (!json_is_integer(value))
        return false;
    *out = static_cast<int32_t>(json_integer_value(value));
    return true;
}

} // namespace

int hal_load_conf(const char *path)
{
    // Cleared first so that each early return below leaves the getters answering -1, even when the
    // tables are already partly filled.
    loaded.store(false, std::memory_order_relaxed);
    chains.fill(chain_entry{});
    fans.fill(fan_entry{});

    json_error_t error;
    json_ref root(json_load_file(path, 0, &error));
    if (!root || !json_is_object(root.get())) {
        hal_print("%s,%d bad json format\n", __FILE_NAME__, __LINE__);
        return -1;
    }
    // json_dumps returns a malloc'd string, hence std::free as the deleter, or null on failure,
    // which prints as empty text.
    std::unique_ptr<char, void (*)(void *)> text(json_dumps(root.get(), JSON_COMPACT), std::free);
    hal_print_at(__func__, __LINE__, "json = %s \n", text ? text.get() : "");

    // A borrowed reference, as are the others fetched below: they stay valid only while root lives
    // and must not be released here.
    const json_t *chain = json_object_get(root.get(), "chain");
    if (!json_is_array(chain)) {
        hal_print("%s,%d bad chain format\n", __FILE_NAME__, __LINE__);
        return -2;
    }
    // Entries beyond the table size are ignored without an error, and an empty array is accepted,
    // leaving all slots unset.
    for (size_t i = 0; i < json_array_size(chain) && i < chains.size(); ++i) {
        const json_t *object = json_array_get(chain, i);
        if (!json_is_object(object)) {
            hal_print("%s,%d bad object in chain\n", __FILE_NAME__, __LINE__);
            return -3;
        }
        chains[i] = {int_field(object, "id"), int_field(object, "uart"), int_field(object, "plug"),
                     int_field(object, "reset")};
    }

    const json_t *fan = json_object_get(root.get(), "fan");
    if (!json_is_array(fan)) {
        hal_print("%s,%d bad fan format\n", __FILE_NAME__, __LINE__);
        return -4;
    }
    for (size_t i = 0; i < json_array_size(fan) && i < fans.size(); ++i) {
        const json_t *object = json_array_get(fan, i);
        if (!json_is_object(object)) {
            hal_print("%s,%d bad object in fan\n", __FILE_NAME__, __LINE__);
            return -5;
        }
        fans[i] = {int_field(object, "id"), int_field(object, "name"), int_field(object, "max")};
    }

    if (!top_int(root.get(), "red", &led_red)) {
        hal_print("%s,%d bad red\n", __FILE_NAME__, __LINE__);
        return -6;
    }
    if (!top_int(root.get(), "green", &led_green)) {
        hal_print("%s,%d bad green\n", __FILE_NAME__, __LINE__);
        return -7;
    }
    if (!top_int(root.get(), "reset", &key_reset)) {
        hal_print("%s,%d bad reset\n", __FILE_NAME__, __LINE__);
        return -8;
    }
    if (!top_int(root.get(), "ipreport", &key_ipreport)) {
        hal_print("%s,%d bad ipreport\n", __FILE_NAME__, __LINE__);
        return -9;
    }
    // Must stay the last step: the release store pairs with the acquire load in is_loaded, so a
    // thread that sees true also sees the filled tables.
    loaded.store(true, std::memory_order_release);
    return 0;
}

namespace
{

bool is_loaded()
{
    return loaded.load(std::memory_order_acquire);
}

// The member pointer selects the column, so the three chain getters share one lookup. If the entry
// with id 2 has uart 5, asking for its uart gives 5; an unknown id gives -2, and no loaded
// description gives -1.
int chain_field(int id, int32_t chain_entry::*field)
{
    if (!is_loaded())
        return -1;
    const chain_entry *entry = chain_with_id(id);
    return entry ? entry->*field : -2;
}

} // namespace

int hal_led_red_addr()
{
    return is_loaded() ? led_red : -1;
}

int hal_led_green_addr()
{
    return is_loaded() ? led_green : -1;
}

int hal_key_reset_addr()
{
    return is_loaded() ? key_reset : -1;
}

int hal_key_ipreport_addr()
{
    return is_loaded() ? key_ipreport : -1;
}

int hal_chain_uart_addr(int id)
{
    return chain_field(id, &chain_entry::uart);
}

int hal_chain_plug_addr(int id)
{
    return chain_field(id, &chain_entry::plug);
}

int hal_chain_reset_addr(int id)
{
    return chain_field(id, &chain_entry::reset);
}

int hal_chain_max_num()
{
    if (!is_loaded())
        return -1;
    int n = 0;
    for (const chain_entry &entry : chains) {
        // All four must be unset to end the count. Three entries in the file leave slot 3 at its
        // defaults, so the result is 3.
        if (unset(entry.id) && unset(entry.uart) && unset(entry.plug) && unset(entry.reset))
            break;
        ++n;
    }
    return n;
}

int hal_fan_addr(int id)
{
    if (!is_loaded())
        return -1;
    const fan_entry *entry = fan_with_id(id);
    return entry ? entry->name : -2;
}

int hal_fan_max_speed(int id)
{
    if (!is_loaded())
        return -1;
    const fan_entry *entry = fan_with_id(id);
    // Unlike hal_fan_addr, an unknown id gives -1 here, the same answer as when nothing is loaded.
    return entry ? entry->max : -1;
}

int hal_fan_number()
{
    if (!is_loaded())
        return -1;
    int n = 0;
    // Scans the whole table rather than stopping at a gap: ids 0, -1, 2 count as 2 fans.
    for (const fan_entry &entry : fans)
        if (entry.id != -1)
            ++n;
    return n;
}
