// Services on the FPGA's configuration register and the reset lines.
#include <chrono>
#include <thread>

#include "hal/fpga.h"
#include "hal/hal_print.h"
#include "hal/platform.h"
#include "hal/platform_flags.h"
#include "hal/timings.h"

namespace {

// Reads and changes single fields of the FPGA configuration register and pulses the chain reset
// lines. Configuration calls pass ready() first; their writers read the whole word and put it back
// with one field changed. The chain reset calls share update_reset_line(), where a set bit means
// the line is held low.
constexpr uint32_t HARDWARE_TYPE_BIT = 1u << 31;
constexpr uint32_t BYPASS_BIT = 1u << 29;
constexpr uint32_t VERSION_MASK = 0xFFFF;
constexpr int RESET_LINES = 32;

// Whether the configuration register may be touched; says so when not.
bool ready(const char *func, int position)
{
    // With acquire order, whatever was written before a release store of the flag is visible once
    // it reads true.
    if (platform_inited.load(std::memory_order_acquire))
        return true;
    hal_print_at(func, position, "%s\n", "platform not inited");
    return false;
}

uint32_t read_config()
{
    uint32_t value = 0;
    fpga_read(FPGA_REG_CONFIG, &value);
    return value;
}

// The register is read first so the other 31 lines keep their state. Link 5 uses bit 0x20:
// asserting ORs it in, releasing masks it out. A link outside 0 to 31 would make the shift
// undefined.
int update_reset_line(int link, bool asserted)
{
    if (link < 0 || link >= RESET_LINES)
        return -1;
    uint32_t value = 0;
    fpga_read(FPGA_REG_CHAIN_RESET, &value);
    const uint32_t bit = 1u << link;
    fpga_write(FPGA_REG_CHAIN_RESET, asserted ? value | bit : value & ~bit);
    return 0;
}

} // namespace

int get_hardware_type()
{
    // The answer 2 stands apart from the two real types, 0 and 1.
    if (!ready(__func__, __LINE__))
        return 2;
    return (read_config() & HARDWARE_TYPE_BIT) ? 1 : 0;
}

int set_hardware_type(int type)
{
    if (!ready(__func__, __LINE__))
        return -2;
    uint32_t value = read_config();
    if (type == 0)
        value &= ~HARDWARE_TYPE_BIT;
    else if (type == 1)
        value |= HARDWARE_TYPE_BIT;
    fpga_write(FPGA_REG_CONFIG, value);
    return 0;
}

int enable_bypass_mode()
{
    if (!ready(__func__, __LINE__))
        return -2;
    fpga_write(FPGA_REG_CONFIG, read_config() | BYPASS_BIT);
    return 0;
}

int disable_bypass_mode()
{
    if (!ready(__func__, __LINE__))
        return -2;
    fpga_write(FPGA_REG_CONFIG, read_config() & ~BYPASS_BIT);
    return 0;
}

int is_bypass_mode_enable()
{
    if (!ready(__func__, __LINE__))
        return 0;
    return (read_config() & BYPASS_BIT) ? 1 : 0;
}

int get_hardware_version()
{
    if (!ready(__func__, __LINE__))
        return 0;
    return static_cast<int>(read_config() & VERSION_MASK);
}

int chain_reset_low(int link)
{
    return update_reset_line(link, true);
}

int chain_reset_high(int link)
{
    return update_reset_line(link, false);
}

// A link out of range fails at the first step, before any pause.
int chain_reset(int link)
{
    if (chain_reset_low(link) != 0)
        return -1;
    sleep_pause(hal_timings::RESET_PULSE);
    return chain_reset_high(link);
}

void board_reset_low() {}

void board_reset_high() {}

void board_reset()
{
    board_reset_low();
    sleep_pause(hal_timings::RESET_PULSE);
    board_reset_high();
}
