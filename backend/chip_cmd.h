// Register commands to the hash chips of one chain: frames, writes,
// synchronous reads, address assignment, chip counting, the register-0x20
// exchange, and the link speed detection and change.
#pragma once

#include <cstdint>

struct backend_runtime;

struct reg_cmd {
    uint32_t value;    // value to write (write commands only)
    uint8_t flags;     // bit 0: to all chips of the chain
    uint8_t chip_addr;
    uint8_t reg_addr;
    uint8_t extra;     // third operand of the core-register commands
};

struct reg_reply {
    uint32_t value; // value bytes in the order received
    uint8_t chip_addr;
    uint8_t reg_addr;
    uint8_t extra; // core replies only
};

// Results of the synchronous reads.
inline constexpr int REG_READ_OK = 0;
inline constexpr int REG_READ_MALFORMED = 1;
inline constexpr int REG_READ_CRC = 2;
inline constexpr int REG_READ_TIMEOUT = 3;
// Every runtime form refuses with this while the runtime is not inited.
inline constexpr int RUNTIME_NOT_INITED = 4;

int set_inactive(backend_runtime *rt);
int set_chipaddr(backend_runtime *rt, const uint8_t *addresses, int count);
int set_chip_reg(backend_runtime *rt, const reg_cmd *cmd);
int set_core_reg(backend_runtime *rt, const reg_cmd *cmd);
int sync_get_chip_reg(backend_runtime *rt, const reg_cmd *cmd, int count, reg_reply *replies,
                      int *received, int64_t timeout_ms);
int sync_get_core_reg(backend_runtime *rt, const reg_cmd *cmd, int count, reg_reply *replies,
                      int *received, int64_t timeout_ms);

int set_inactive_by_id(int device_id);
int set_chipaddr_by_id(int device_id, const uint8_t *addresses, int count);
int set_chip_reg_by_id(int device_id, const reg_cmd *cmd);
int set_core_reg_by_id(int device_id, const reg_cmd *cmd);
int sync_get_chip_reg_by_id(int device_id, const reg_cmd *cmd, int count, reg_reply *replies,
                            int *received, int64_t timeout_ms);
int sync_get_core_reg_by_id(int device_id, const reg_cmd *cmd, int count, reg_reply *replies,
                            int *received, int64_t timeout_ms);

int ping_allchip(backend_runtime *rt);
int ping_allchip_by_id(int device_id);
int send_iic_update_cmd(backend_runtime *rt, uint32_t value);
int get_iic_update_reg(backend_runtime *rt, int count, uint32_t *values);

int makeup_chip_addr(uint8_t *addresses, int count);
int makeup_chip_addr_beam(uint8_t *addresses, int count);
int makeup_chip_addr_vbk(uint8_t *addresses, int count);
int makeup_chip_addr_ae(uint8_t *addresses, int count);

int auto_set_host_side_baud();
int set_baud(int64_t baud);
