// The device operations over the FPGA links: chain index to link number,
// then the HAL's UART functions. Power and hard reset have no hardware
// behind them on this board.
#include <array>
#include <chrono>
#include <thread>

#include "device/device.h"
#include "device/timings.h"
#include "hal/fpga.h"
#include "hal/hal_print.h"
#include "hal/platform.h"
#include "hal/uart.h"

int32_t g_chain_id[MAX_CHAINS] = {255, 0, 0, 0};
uint32_t total_chain = 0;

namespace {

constexpr int FIFO_CAPACITY = 65536; // the FPGA's work and register FIFOs never fill in practice
constexpr uint32_t DRAIN_CHUNK = 16;

// The link of a chain, or -1 (which every UART function refuses) for an
// index the table has no entry for.
int link_of(int chain)
{
    if (chain < 0 || chain >= MAX_CHAINS)
        return -1;
    return g_chain_id[chain];
}

uint32_t baud_code(int baud)
{
    for (const uart_baud_code &entry : uart_baud_codes)
        if (static_cast<int64_t>(entry.baud) == baud)
            return entry.code;
    return UART_BAUD_CODE_OTHER;
}

// Every chain's link is given the code (the links share one speed
// register, so the last write is the one that holds).
void write_baud_code(uint32_t code)
{
    hal_print("%s: set zynq bt8d %d\n", "dev_config_fpga", static_cast<int>(code));
    for (uint32_t chain = 0; chain < total_chain && chain < MAX_CHAINS; ++chain)
        uart_set_config(g_chain_id[chain], 0, &code, sizeof code);
}

void drain_link(int link)
{
    std::array<uint8_t, DRAIN_CHUNK> buffer{};
    while (uart_receive(link, buffer.data(), DRAIN_CHUNK, 0) > 0) {
    }
}

int scan_miner_device_fpga()
{
    return static_cast<int>(total_chain);
}

int sub_dev_init_fpga(int chain)
{
    if (chain < 0 || static_cast<uint32_t>(chain) >= total_chain)
        hal_print("warning: get pcie fd error\n");
    return link_of(chain);
}

int dev_init_fpga()
{
    if (platform_init() != 0) {
        hal_print("platform init failed!\n");
        return -1;
    }
    capability cap{};
    get_system_capability(&cap);
    for (uint32_t i = 0; i < cap.board_num && i < cap.boards.size(); ++i) {
        // A repeated bring-up counts its boards again; the table holds
        // MAX_CHAINS links, and a board beyond them is left out rather
        // than written past the end.
        if (total_chain >= MAX_CHAINS)
            break;
        uint32_t id = cap.boards[i].board_id;
        g_chain_id[total_chain++] = static_cast<int32_t>(id);
        chain_reset(static_cast<int>(id));
    }
    fpga_init();
    uart_init();
    write_baud_code(UART_BAUD_CODE_OTHER);
    sleep_pause(device_timings::CONFIG_SETTLE);
    return 0;
}

int dev_config_fpga(int baud)
{
    write_baud_code(baud_code(baud));
    sleep_pause(device_timings::CONFIG_SETTLE);
    return 0;
}

// No power switch or hard-reset line reaches the chains on this board.
int power_on_fpga(int /*chain*/)
{
    return 0;
}

int power_off_fpga(int /*chain*/)
{
    return 0;
}

int hardreset_fpga(int /*chain*/)
{
    return 0;
}

int softreset_fpga(int chain)
{
    int link = link_of(chain);
    drain_link(link);
    sleep_pause(device_timings::DRAIN_PAUSE);
    drain_link(link);
    return 0;
}

int convert_offset_to_chain_id(int chain)
{
    return link_of(chain);
}

int dev_send_work_cmd_fpga(int chain, const uint8_t *data, size_t length)
{
    return uart_send(link_of(chain), data, static_cast<uint32_t>(length));
}

int dev_send_reg_cmd_fpga(int chain, const uint8_t *data, size_t length)
{
    return uart_send(link_of(chain), data, static_cast<uint32_t>(length));
}

int dev_read_nonce_reg_data_fpga(int chain, uint8_t *buffer, size_t length)
{
    return uart_receive(link_of(chain), buffer, static_cast<uint32_t>(length), 0);
}

int dev_get_reg_fifo_capacity_fpga(int /*chain*/)
{
    return FIFO_CAPACITY;
}

int dev_get_work_fifo_capacity_fpga(int /*chain*/)
{
    return FIFO_CAPACITY;
}

// Slots of other device kinds; the FPGA links have nothing behind them.
int dev_get_nonce_reg_fifo_size_fpga(int /*chain*/)
{
    return 0;
}

int dev_dma_rw_dispatcher_fpga(int /*chain*/)
{
    return 0;
}

int dev_exit_fpga(int /*chain*/)
{
    return 0;
}

constexpr device_ops fpga_ops = {
    scan_miner_device_fpga,
    sub_dev_init_fpga,
    dev_init_fpga,
    dev_config_fpga,
    power_on_fpga,
    power_off_fpga,
    hardreset_fpga,
    softreset_fpga,
    convert_offset_to_chain_id,
    dev_send_work_cmd_fpga,
    dev_send_reg_cmd_fpga,
    dev_read_nonce_reg_data_fpga,
    dev_get_reg_fifo_capacity_fpga,
    dev_get_work_fifo_capacity_fpga,
    dev_get_nonce_reg_fifo_size_fpga,
    dev_dma_rw_dispatcher_fpga,
    dev_exit_fpga,
};

} // namespace

const device_ops *dev_ctrl_fpga()
{
    return &fpga_ops;
}

const device_ops *dev_ctrl()
{
    return &fpga_ops;
}
