// The chain serial links through the FPGA: sending into the transmit FIFO and
// reading the receive FIFO, four bytes a register word, and the link speed.
#include "hal/uart.h"

#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "hal/fpga.h"
#include "hal/hal_print.h"
#include "hal/platform_flags.h"
#include "hal/timings.h"

namespace
{

// Bounded waits of the send path and the transmit flush.
constexpr int FREE_SPACE_WAITS = hal_timings::UART_FREE_SPACE_WAITS;
constexpr int BUSY_WAITS = hal_timings::UART_BUSY_WAITS;
// The high-speed setting is a six-bit field in bits 21..16 of the link speed register.
constexpr uint32_t HIGH_SPEED_SHIFT = 16;
constexpr uint32_t HIGH_SPEED_MASK = 0x3F;

// Senders of a link (work and register writers) share its send lock;
// readers (the response thread and FIFO draining) its receive lock.
std::array<std::mutex, UART_LOCK_COUNT> send_locks;
// Separate from the send locks, so that a link can be read while another thread is sending on it.
std::array<std::mutex, UART_LOCK_COUNT> recv_locks;

// The free space is one byte of the register, so the result is at most 255.
uint32_t free_space_of(const uart_link_regs &regs)
{
    uint32_t value = 0;
    fpga_read(regs.free_space_reg, &value);
    return (value >> regs.free_space_shift) & 0xFF;
}

// Four bytes to a word, the first in bits 31..24; a short last group takes
// the top bytes.
uint32_t pack_word(const uint8_t *p, uint32_t n)
{
    // Missing bytes become zeros at the low end: 11 22 33 (hex) packs to 0x11223300.
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i)
        word |= static_cast<uint32_t>(i < n ? p[i] : 0) << (24 - 8 * i);
    return word;
}

} // namespace

// Links 0 to 9 exist on both board families; the higher ones only on the first.
bool uart_link_present(int link)
{
    if (link < 0 || link >= UART_LINK_COUNT)
        return false;
    return link < 10 || platform_is_q3.load(std::memory_order_relaxed);
}

// Looks up the registers for sending on a link. On -1 the outputs are left unwritten, so callers
// must check the result before using them.
int get_send_address_info(int link, uint32_t *shift, uint32_t *free_space_reg,
                          uint32_t *control_reg, uint32_t *data_reg)
{
    if (!uart_link_present(link)) {
        hal_print_at(__func__, __LINE__, "%s: The uart %d is not supported!!!\n", __func__, link);
        return -1;
    }
    const uart_link_regs &regs = uart_link_table[static_cast<size_t>(link)];
    *shift = regs.free_space_shift;
    *free_space_reg = regs.free_space_reg;
    *control_reg = regs.tx_control;
    *data_reg = regs.tx_data;
    return 0;
}

int get_read_address_info(int link, uint32_t *control_reg, uint32_t *data_reg)
{
    if (!uart_link_present(link)) {
        hal_print_at(__func__, __LINE__, "%s: The uart%d is not supported!!!\n", __func__, link);
        return -1;
    }
    const uart_link_regs &regs = uart_link_table[static_cast<size_t>(link)];
    *control_reg = regs.rx_control;
    *data_reg = regs.rx_data;
    return 0;
}

// A link that is not present gives 0 as well, so the result alone does not tell it from an empty
// FIFO.
int check_how_many_uart_data_in_fpga(int link)
{
    if (!uart_link_present(link)) {
        hal_print_at(__func__, __LINE__, "%s: The uart%d is not supported!!!\n", __func__, link);
        return 0;
    }
    const uart_link_regs &regs = uart_link_table[static_cast<size_t>(link)];
    uint32_t value = 0;
    fpga_read(regs.rx_count_reg, &value);
    return static_cast<int>((value >> regs.rx_count_shift) & UART_RX_COUNT_MASK);
}

// Takes size bytes out of the receive FIFO. The caller holds the link's receive lock, provides
// room for size bytes and asks for no more than check_how_many_uart_data_in_fpga reported.
int read_uart_data_in_fpga(int link, uint8_t *buffer, uint32_t size)
{
    uint32_t control_reg = 0, data_reg = 0;
    if (get_read_address_info(link, &control_reg, &data_reg) != 0)
        return -1;
    // The request with the byte count has to be written before the data register is read.
    fpga_write(control_reg, (size & UART_RX_COUNT_MASK) | UART_START);
    // Rounded up to whole words: 6 bytes need 2. Byte 5 then comes from word 1 with a shift of 24
    // - 8 * 1 = 16, the reverse of pack_word.
    std::vector<uint32_t> words((size + 3) / 4);
    fpga_read_repeat(data_reg, words.data(), words.size());
    for (uint32_t done = 0; done < size; ++done)
        buffer[done] = static_cast<uint8_t>(words[done / 4] >> (24 - 8 * (done % 4)));
    return static_cast<int>(size);
}

// Sets nothing up; it only checks that the platform is up, which is why platform_init sets its
// flag before calling this.
int uart_init()
{
    if (!platform_inited.load(std::memory_order_acquire)) {
        hal_print_at(__func__, __LINE__, "%s\n", "please init platform first!!");
        return -1;
    }
    return 0;
}

void uart_uninit() {}

// Sends all of data or nothing: the result is length, or 0 when the link is missing or one of the
// two waits runs out. The send lock is held throughout, so messages of several senders cannot mix
// in the FIFO.
int uart_send(int link, const uint8_t *data, uint32_t length)
{
    uint32_t shift = 0, free_space_reg = 0, control_reg = 0, data_reg = 0;
    if (get_send_address_info(link, &shift, &free_space_reg, &control_reg, &data_reg) != 0) {
        hal_print_at(__func__, __LINE__, "get_send_address_info error, chain_id = %d\n", link);
        return 0;
    }
    std::lock_guard<std::mutex> lock(send_locks[static_cast<size_t>(link)]);
    const uart_link_regs &regs = uart_link_table[static_cast<size_t>(link)];

    uint32_t space = free_space_of(regs);
    // Gives up after 21 pauses of 3 ms, about 63 ms. As the free space never reads above 255, a
    // longer message always ends in this timeout and has to be split by the caller.
    for (int waits = 0; space < length; ++waits) {
        if (waits == FREE_SPACE_WAITS) {
            hal_print_at(__func__, __LINE__,
                         "%s: uart%d always dose not has enough send fifo space, break\n", __func__,
                         link);
            return 0;
        }
        hal_print("%s: waiting fpga uart%d has enough send fifo space ...\n", __func__, link);
        sleep_pause(hal_timings::UART_POLL);
        space = free_space_of(regs);
    }

    uint32_t control = 0;
    fpga_read(control_reg, &control);
    // The start bit still being set means the previous send is not finished; this waits at most 22
    // pauses, about 66 ms, for it to clear.
    for (int waits = 0; control & UART_START; ++waits) {
        if (waits == BUSY_WAITS) {
            hal_print_at(__func__, __LINE__, "%s: uart%d always busy, break\n", __func__, link);
            return 0;
        }
        hal_print("%s chain_send_ready_addr val = 0x%x\n", __func__, control);
        sleep_pause(hal_timings::UART_POLL);
        fpga_read(control_reg, &control);
    }

    std::vector<uint32_t> words;
    words.reserve((length + 3) / 4);
    for (uint32_t done = 0; done < length; done += 4)
        words.push_back(pack_word(data + done, length - done));
    // The data must be in the FIFO before the start bit is written. The length is given in bytes,
    // not words, so padding is not counted: 5 bytes go out as 2 words with length 5.
    fpga_write_repeat(data_reg, words.data(), words.size());
    fpga_write(control_reg, length | UART_START);
    return static_cast<int>(length);
}

// Returns at once with what is there, 0 if nothing; the wait argument is ignored. Bytes beyond
// length stay in the FIFO for the next call.
int uart_receive(int link, uint8_t *buffer, uint32_t length, int /*wait*/)
{
    if (!uart_link_present(link))
        return check_how_many_uart_data_in_fpga(link); // prints the message, 0
    std::lock_guard<std::mutex> lock(recv_locks[static_cast<size_t>(link)]);
    // Counting and reading happen under one lock; otherwise another reader could take the counted
    // bytes in between.
    uint32_t n = static_cast<uint32_t>(check_how_many_uart_data_in_fpga(link));
    if (n > length)
        n = length;
    if (n > 0)
        read_uart_data_in_fpga(link, buffer, n);
    return static_cast<int>(n);
}

// The count is only a snapshot: once the lock is released, another reader may take the bytes or
// more may arrive.
int uart_get_readable_byte_num(int link)
{
    if (!uart_link_present(link))
        return check_how_many_uart_data_in_fpga(link);
    std::lock_guard<std::mutex> lock(recv_locks[static_cast<size_t>(link)]);
    return check_how_many_uart_data_in_fpga(link);
}

// The speed register is common to all links, so the link argument is ignored and the new value
// applies to every one of them. Only type 0 is known; other types give -5 and a null value gives
// -3.
int uart_set_config(int /*link*/, int type, const uint32_t *value, uint32_t /*length*/)
{
    if (!value)
        return -3;
    if (type != 0) {
        hal_print_at(__func__, __LINE__, "unknown set config type = %d\n", type);
        return -5;
    }
    fpga_write(FPGA_REG_LINK_SPEED, *value);
    return 0;
}

int uart_get_config(int /*link*/, int type, uint32_t *value, uint32_t *length_out)
{
    if (!value || !length_out)
        return -3;
    if (type != 0) {
        hal_print_at(__func__, __LINE__, "unknown set config type = %d\n", type);
        return -5;
    }
    int rc = fpga_read(FPGA_REG_LINK_SPEED, value);
    *length_out = 4;
    hal_print_at(__func__, __LINE__, "uart_get_config return %d\n", *value);
    return rc;
}

int high_speed_uart_set_config(int /*link*/, int type, const uint32_t *value)
{
    if (!value)
        return -3;
    if (type != 0) {
        hal_print_at(__func__, __LINE__, "unknown set config type = %d\n", type);
        return -5;
    }
    // Bits above the six-bit field are dropped: 0x45 becomes 0x05 and is written as 0x00050000.
    // The rest of the register is written as zero, which replaces a value set by uart_set_config.
    fpga_write(FPGA_REG_LINK_SPEED, (*value & HIGH_SPEED_MASK) << HIGH_SPEED_SHIFT);
    return 0;
}

int high_speed_uart_get_config(int /*link*/, int type, uint32_t *value, uint32_t *length_out)
{
    if (!value || !length_out)
        return -3;
    if (type != 0) {
        hal_print_at(__func__, __LINE__, "unknown set config type = %d\n", type);
        return -5;
    }
    // Read into a local first, so that the caller gets just the six-bit field: 0x00050000 comes
    // back as 5.
    uint32_t raw = 0;
    int rc = fpga_read(FPGA_REG_LINK_SPEED, &raw);
    *value = (raw >> HIGH_SPEED_SHIFT) & HIGH_SPEED_MASK;
    *length_out = 4;
    hal_print_at(__func__, __LINE__, "uart_get_config return %d\n", *value);
    return rc;
}

// Empties the receive FIFO by reading it into a throwaway buffer. The result is 0 in every case,
// so failures show only in the log.
int uart_flush_rx(int link)
{
    if (!uart_link_present(link))
        return check_how_many_uart_data_in_fpga(link);
    std::lock_guard<std::mutex> lock(recv_locks[static_cast<size_t>(link)]);
    int n = check_how_many_uart_data_in_fpga(link);
    // An already empty FIFO returns without the settle pause.
    if (n <= 0)
        return 0;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        hal_print_at(__func__, __LINE__, "%s: uart%d malloc buffer error\n", __func__, link);
        // The pause runs with the receive lock held, so other readers of this link wait as well.
        sleep_pause(hal_timings::UART_NO_MEMORY_PAUSE);
        return 0;
    }
    int len = read_uart_data_in_fpga(link, buffer.data(), static_cast<uint32_t>(n));
    if (len < n)
        hal_print_at(__func__, __LINE__, "%s: uart%d clear rx fifo error. nbytes = %d, len = %d\n",
                     __func__, link, n, len);
    // Still under the receive lock, so no reader picks up the late bytes during this pause.
    sleep_pause(hal_timings::UART_FLUSH_SETTLE);
    return 0;
}

// Waits for the transmit FIFO to report UART_TX_EMPTY, writing the start bit on each pass, for at
// most 21 passes of 3 ms. The send lock keeps new messages out meanwhile. The result is 0 even
// when it gives up.
int uart_flush_tx(int link)
{
    uint32_t shift = 0, free_space_reg = 0, control_reg = 0, data_reg = 0;
    if (get_send_address_info(link, &shift, &free_space_reg, &control_reg, &data_reg) != 0)
        return 0;
    std::lock_guard<std::mutex> lock(send_locks[static_cast<size_t>(link)]);
    const uart_link_regs &regs = uart_link_table[static_cast<size_t>(link)];
    for (int attempt = 0; attempt < FREE_SPACE_WAITS; ++attempt) {
        uint32_t space = free_space_of(regs);
        if (space == UART_TX_EMPTY)
            return 0;
        hal_print("%s: waiting fpga uart%d clear send fifo space ...\n", __func__, link);
        fpga_write(control_reg, space | UART_START);
        sleep_pause(hal_timings::UART_POLL);
    }
    hal_print_at(__func__, __LINE__,
                 "%s: uart%d always dose not has enough send fifo space, break\n", __func__, link);
    return 0;
}

// Each half takes and releases its own lock, so the link is not locked as a whole: during the
// pause between them other threads can still send or read.
int uart_flush(int link)
{
    hal_print_at(__func__, __LINE__, "flush uart %d\n", link);
    uart_flush_rx(link);
    sleep_pause(hal_timings::UART_FLUSH_SETTLE);
    uart_flush_tx(link);
    return 0;
}
