// The device layer: the backend's only view of the hardware, a table of
// operations addressed by chain index. Each chain is one serial link through
// the FPGA; power and hard reset do nothing on this board.
#pragma once

#include <cstddef>
#include <cstdint>

struct device_ops {
    int (*scan_miner_device_fpga)();
    int (*sub_dev_init_fpga)(int chain);
    int (*dev_init_fpga)();
    int (*dev_config_fpga)(int baud);
    int (*power_on_fpga)(int chain);
    int (*power_off_fpga)(int chain);
    int (*hardreset_fpga)(int chain);
    int (*softreset_fpga)(int chain);
    int (*convert_offset_to_chain_id)(int chain);
    int (*dev_send_work_cmd_fpga)(int chain, const uint8_t *data, size_t length);
    int (*dev_send_reg_cmd_fpga)(int chain, const uint8_t *data, size_t length);
    int (*dev_read_nonce_reg_data_fpga)(int chain, uint8_t *buffer, size_t length);
    int (*dev_get_reg_fifo_capacity_fpga)(int chain);
    int (*dev_get_work_fifo_capacity_fpga)(int chain);
    int (*dev_get_nonce_reg_fifo_size_fpga)(int chain);
    int (*dev_dma_rw_dispatcher_fpga)(int chain);
    int (*dev_exit_fpga)(int chain);
};

const device_ops *dev_ctrl();
const device_ops *dev_ctrl_fpga();

inline constexpr int MAX_CHAINS = 4;
extern int32_t g_chain_id[MAX_CHAINS];
extern uint32_t total_chain;

