// Control-board bring-up: the FPGA window, GPIOs, board description, plug
// detection of both board families and the capability record of the chains.
#include "hal/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hal/board_services.h"
#include "hal/fpga.h"
#include "hal/hal_conf.h"
#include "hal/hal_print.h"
#include "hal/platform_flags.h"
#include "hal/uart.h"

namespace {

// Rebuilt by each platform_init on the start-up thread; read-only after.
capability system_capability{};

// The plug register holds one bit per slot: bits 31..24 for the first family and bits 15..0 for
// the second.
constexpr uint32_t Q3_PLUG_SHIFT = 24;
constexpr uint32_t Q3_PLUG_MASK = 0xFF;
constexpr uint32_t Q5_PLUG_MASK = 0xFFFF;
constexpr uint32_t CONFIG_BYPASS_BIT = 1u << 29;

// The chains each first-family slot carries; other slots are not wired.
struct q3_slot {
    uint32_t chain_num;
    std::array<uint32_t, 3> chain_id;
};
// The array index is the slot number: slot 1 carries chains 2, 10 and 11.
constexpr std::array<q3_slot, 3> q3_slots = {{
    {3, {1, 8, 9}},
    {3, {2, 10, 11}},
    {3, {3, 12, 13}},
}};

// The description path: "%s/%s" of HAL_CONFIG_PATH, else under /config.
// A path is cut at 511 characters.
std::string config_path()
{
    char path[512];
    const char *dir = std::getenv("HAL_CONFIG_PATH");
    if (dir)
        std::snprintf(path, sizeof path, "%s/%s", dir, HAL_CONF_FILE);
    else
        std::snprintf(path, sizeof path, "/config/%s", HAL_CONF_FILE);
    return path;
}

// Appends one board to the capability record and returns false, changing nothing, when the record
// is full. chain_num is stored as given while the copy stops at CAPABILITY_MAX_CHAINS, so callers
// must stay within that limit; they pass 3 or 1.
bool add_board(uint32_t slot, uint32_t chain_num, const uint32_t *chain_id)
{
    if (system_capability.board_num >= CAPABILITY_MAX_BOARDS)
        return false;
    capability_board &board = system_capability.boards[system_capability.board_num++];
    board.board_id = slot;
    board.chain_num = chain_num;
    for (uint32_t i = 0; i < chain_num && i < CAPABILITY_MAX_CHAINS; ++i)
        board.chain_id[i] = chain_id[i];
    return true;
}

void detect_q3(uint32_t mask)
{
    hal_print_at(__func__, __LINE__, "HASH_ON_PLUG Q3 = 0x%x\n", mask);
    for (uint32_t slot = 0; slot < 8; ++slot) {
        // The shift binds tighter than the &, so this tests bit number slot. A mask of 0x05
        // selects slots 0 and 2, which adds chains 1, 8, 9 and 3, 12, 13.
        if (!(mask >> slot & 1))
            continue;
        hal_print_at(__func__, __LINE__, "slot %d pluged\n", static_cast<int>(slot));
        // Slots 3 to 7 have a plug bit but no row in q3_slots, so they are reported and left out.
        if (slot < q3_slots.size())
            add_board(slot, q3_slots[slot].chain_num, q3_slots[slot].chain_id.data());
        else
            hal_print_at(__func__, __LINE__, "slot %d pluged but not added\n", static_cast<int>(slot));
    }
}

// The capability record holds four boards; a further plugged board of the
// second family is reported the way an unwired first-family slot is, and
// left out.
void detect_q5(uint32_t mask)
{
    hal_print_at(__func__, __LINE__, "HASH_ON_PLUG Q5 = 0x%x\n", mask);
    for (uint32_t slot = 0; slot < 16; ++slot) {
        if (!(mask >> slot & 1))
            continue;
        hal_print_at(__func__, __LINE__, "slot %d pluged\n", static_cast<int>(slot));
        // A board of this family has a single chain whose id is the slot number. Passing the
        // address of the loop variable is fine because add_board copies the id before it returns.
        if (!add_board(slot, 1, &slot))
            hal_print_at(__func__, __LINE__, "slot %d pluged but not added\n", static_cast<int>(slot));
    }
}

void detect_boards()
{
    // Any bit in the top byte decides for the first family, whatever the low half holds:
    // 0x05000000 gives the first family with mask 5, 0x00000003 the second with mask 3. With no
    // plug at all the family flag keeps its earlier value.
    uint32_t plug = 0;
    fpga_read(FPGA_REG_PLUG, &plug);
    if (plug == 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "Cannot Find Any Plug In!\r");
    } else if (plug >> Q3_PLUG_SHIFT & Q3_PLUG_MASK) {
        platform_is_q3.store(1, std::memory_order_relaxed);
        detect_q3(plug >> Q3_PLUG_SHIFT & Q3_PLUG_MASK);
    } else {
        platform_is_q3.store(0, std::memory_order_relaxed);
        detect_q5(plug & Q5_PLUG_MASK);
    }
}

void switch_bypass_on()
{
    // Read, set one bit, write back: the other configuration bits must survive, as the hardware
    // type and version share this register.
    uint32_t config = 0;
    fpga_read(FPGA_REG_CONFIG, &config);
    config |= CONFIG_BYPASS_BIT;
    hal_print_at(__func__, __LINE__, "HARDWARE_VERSION = 0x%x\n", config);
    fpga_write(FPGA_REG_CONFIG, config);
}

} // namespace

int platform_init()
{
    if (platform_inited.load(std::memory_order_acquire))
        return 0;
    if (fpga_init() != 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "fpga init failed");
        return -1;
    }
    if (gpio_init() != 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "gpio init failed");
        return -2;
    }
    // Cleared before detection because add_board appends; boards left from an earlier bring-up
    // would otherwise be listed again.
    system_capability = capability{};
    std::string path = config_path();
    hal_print_at(__func__, __LINE__, "hal config path = %s\n", path.c_str());
    // A failed load undoes the two earlier steps in reverse order, so that a later call can start
    // from the beginning.
    if (hal_load_conf(path.c_str()) != 0) {
        gpio_uninit();
        fpga_uninit();
        hal_print_at(__func__, __LINE__, "%s\n", "failed to load hal config");
        return -3;
    }
    detect_boards();
    switch_bypass_on();
    platform_dump_capability(&system_capability);
    // Must come before the calls below: uart_init refuses to run until this flag is set. The
    // release store pairs with the acquire loads, so a thread that sees true also sees the
    // finished capability record.
    platform_inited.store(true, std::memory_order_release);
    fan_init();
    ui_init();
    uart_init();
    return 0;
}

void platform_uninit()
{
    if (!platform_inited.load(std::memory_order_acquire))
        return;
    uart_uninit();
    fpga_uninit();
    fan_uninit();
    ui_uninit();
    // Matches the gpio_init made by platform_init itself; ui_uninit makes its own call for the one
    // in ui_init.
    gpio_uninit();
    platform_inited.store(false, std::memory_order_release);
}

// Copies without a lock, which relies on the record no longer changing once bring-up is done.
capability *get_system_capability(capability *dst)
{
    if (!dst)
        return nullptr;
    *dst = system_capability;
    return dst;
}

void platform_dump_capability(const capability *cap)
{
    if (!cap)
        return;
    hal_print_at(__func__, __LINE__, "%s\n", "==========================capability start==========================");
    hal_print_at(__func__, __LINE__, "board num = %d\n", static_cast<int>(cap->board_num));
    // The record comes from the caller, so its counts are also checked against the array sizes
    // before they are used as loop limits.
    for (uint32_t b = 0; b < cap->board_num && b < CAPABILITY_MAX_BOARDS; ++b) {
        const capability_board &board = cap->boards[b];
        hal_print_at(__func__, __LINE__, "board id = %d, chain num = %d\n", static_cast<int>(board.board_id),
                     static_cast<int>(board.chain_num));
        for (uint32_t c = 0; c < board.chain_num && c < CAPABILITY_MAX_CHAINS; ++c)
            hal_print_at(__func__, __LINE__, "\tchain id = %d\n", static_cast<int>(board.chain_id[c]));
    }
    hal_print_at(__func__, __LINE__, "%s\n", "==========================capability end============================");
}
