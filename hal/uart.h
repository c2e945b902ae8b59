// The chain serial links: one transmit and one receive FIFO per link in the
// FPGA, packed four bytes to a register word, first byte in bits 31..24.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int UART_LINK_COUNT = 14;
inline constexpr int UART_LOCK_COUNT = 16;
inline constexpr uint32_t UART_START = 0x80000000u; // control word: start / busy
inline constexpr uint32_t UART_TX_EMPTY = 255;      // free space of an empty transmit FIFO
inline constexpr uint32_t UART_RX_COUNT_MASK = 0x3FF;

// Logical registers of one link (indices into the FPGA maps).
struct uart_link_regs {
    uint32_t free_space_reg; // transmit free space, one byte per link
    uint32_t free_space_shift;
    uint32_t tx_control;
    uint32_t tx_data;
    uint32_t rx_count_reg; // receive byte count, 10 bits per link
    uint32_t rx_count_shift;
    uint32_t rx_control;
    uint32_t rx_data;
};

inline constexpr std::array<uart_link_regs, UART_LINK_COUNT> uart_link_table = {{
    {43, 24, 47, 48, 67, 16, 74, 75},
    {43, 16, 49, 50, 67, 0, 76, 77},
    {43, 8, 51, 52, 68, 16, 78, 79},
    {43, 0, 53, 54, 68, 0, 80, 81},
    {44, 24, 55, 56, 69, 16, 82, 83},
    {44, 16, 57, 58, 69, 0, 84, 85},
    {44, 8, 59, 60, 70, 16, 86, 87},
    {44, 0, 61, 62, 70, 0, 88, 89},
    {45, 24, 63, 64, 71, 16, 90, 91},
    {45, 16, 65, 66, 71, 0, 92, 93},
    {45, 8, 94, 95, 72, 16, 102, 103},
    {45, 0, 96, 97, 72, 0, 104, 105},
    {46, 24, 98, 99, 73, 16, 106, 107},
    {46, 16, 100, 101, 73, 0, 108, 109},
}};

// Baud codes of the link speed register; the chips' register 0x1C carries
// the same code in bits 15..8. Any rate not listed uses UART_BAUD_CODE_OTHER.
struct uart_baud_code {
    uint32_t baud;
    uint32_t code;
};
inline constexpr uint32_t UART_BAUD_CODE_OTHER = 26;
inline constexpr uint32_t UART_BAUD_OTHER = 115200;
inline constexpr std::array<uart_baud_code, 7> uart_baud_codes = {{
    {3125000, 0},
    {1562500, 1},
    {921600, 2},
    {6250000, 3},
    {12500000, 4},
    {25000000, 5},
    {460800, 6},
}};

// Whether the link has registers on the board family in platform_is_q3
// (links 10..13 have none on Q5).
bool uart_link_present(int link);

int uart_init();
void uart_uninit();

// Bytes handed to the FPGA (= length), or 0 when the send was not started.
int uart_send(int link, const uint8_t *data, uint32_t length);
// Bytes copied (at most length) from what the receive FIFO holds now;
// never waits. `wait` is not read.
int uart_receive(int link, uint8_t *buffer, uint32_t length, int wait);
int uart_get_readable_byte_num(int link);

// type 0: the link speed register (shared by every link). 0; -3 for a null
// pointer; -5 for another type.
int uart_set_config(int link, int type, const uint32_t *value, uint32_t length);
int uart_get_config(int link, int type, uint32_t *value, uint32_t *length_out);
// The same for bits 21..16 of the link speed register.
int high_speed_uart_set_config(int link, int type, const uint32_t *value);
int high_speed_uart_get_config(int link, int type, uint32_t *value, uint32_t *length_out);

int uart_flush(int link);
int uart_flush_rx(int link);
int uart_flush_tx(int link);

// 0 and the link's registers; -1 with the "not supported" message for a link
// without registers.
int get_send_address_info(int link, uint32_t *shift, uint32_t *free_space_reg,
                          uint32_t *control_reg, uint32_t *data_reg);
int get_read_address_info(int link, uint32_t *control_reg, uint32_t *data_reg);
// The receive FIFO byte count (0 for a link without registers).
int check_how_many_uart_data_in_fpga(int link);
// Reads size bytes from the receive FIFO; the number read, or -1 for a link
// without registers.
int read_uart_data_in_fpga(int link, uint8_t *buffer, uint32_t size);
