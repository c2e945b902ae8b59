// Register command frames to the chips of a chain and the register replies
// they send back: writes, synchronous reads, address assignment, chip
// counting and the register-0x20 exchange.
#include "backend/chip_cmd.h"

#include <array>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/chip_command.h"
#include "backend/crc.h"
#include "backend/runtime.h"
#include "backend/runtime_threads.h"
#include "backend/timings.h"
#include "common/general/byte_order.h"
#include "core/log.h"
#include "device/device.h"

namespace
{

constexpr uint8_t CMD_FLAG_ALL = 0x01; // reg_cmd::flags bit 0

constexpr uint8_t IIC_UPDATE_REG = 0x20;
// Chip addresses are 8 bits wide, so a chain can give at most 256 distinct answers.
constexpr int PING_MAX_REPLIES = 256;

// Twelve bytes fit the longest frame, the core register write: four leading bytes, seven operands
// and the CRC byte. A command with more operands needs a larger array.
struct command_frame {
    std::array<uint8_t, 12> bytes{};
    size_t size = 0;
};

// 0x55 0xAA, the command byte, L (frame length minus 2), the operands and
// the CRC-5 over the bytes from the command byte to the last operand.
command_frame make_frame(uint8_t code, bool to_all, std::initializer_list<uint8_t> operands)
{
    command_frame f;
    // The length counts the command byte, itself, the operands and the CRC byte. A chip register
    // read with two operands has l = 5, is 7 bytes long, and its CRC covers (5 - 1) x 8 = 32 bits.
    const auto l = static_cast<uint8_t>(operands.size() + 3);
    f.bytes[0] = 0x55;
    f.bytes[1] = 0xAA;
    f.bytes[2] = static_cast<uint8_t>(CMD_TYPE | (to_all ? CMD_TO_ALL : 0) | code);
    f.bytes[3] = l;
    size_t i = 4;
    for (uint8_t operand : operands)
        f.bytes[i++] = operand;
    f.bytes[i] = QX_CRC5(&f.bytes[2], (l - 1u) * 8u) & 0x1F;
    f.size = l + 2u;
    return f;
}

std::array<uint8_t, 4> big_endian(uint32_t value)
{
    std::array<uint8_t, 4> bytes{};
    store_be32(bytes.data(), value);
    return bytes;
}

bool to_all(const reg_cmd *cmd)
{
    return cmd->flags & CMD_FLAG_ALL;
}

// A null runtime counts as not inited, so callers can pass on a failed lookup unchecked. The
// acquire load makes what was written before a release store of the flag visible here.
bool is_inited(const backend_runtime *rt)
{
    return rt && rt->inited.load(std::memory_order_acquire);
}

// The room check and the send share one hold of reg_lock, so no other command sent here for this
// runtime can take the space in between. It blocks until the whole frame fits. A failed send is
// only logged; a read then notices it by the replies that do not come.
void send_command(backend_runtime *rt, const command_frame &f)
{
    const device_ops *ops = dev_ctrl();
    int result;
    {
        std::lock_guard<std::mutex> lock(rt->reg_lock);
        while (ops->dev_get_reg_fifo_capacity_fpga(rt->device_id) < static_cast<int>(f.size))
            sleep_pause(backend_timings::REG_FIFO_POLL);
        result = ops->dev_send_reg_cmd_fpga(rt->device_id, f.bytes.data(), f.size);
    }
    if (result <= 0)
        applog(LOG_LEVEL_ERR, "device %d send cmd failed,errcode %d \n", rt->device_id, result);
}

// The two reply shapes: chip register replies and core register replies.
struct reply_shape {
    size_t size;
    uint8_t length_byte;
    // The CRC runs on into the last byte, up to its own five bits. For a chip reply, bytes 2 to 8
    // give 56 bits and the last byte 3 more, 59 in all; a core reply has one byte more, hence 67.
    unsigned crc_bits;
    bool core;
};
constexpr reply_shape CHIP_REPLY = {10, CHIP_REPLY_LENGTH, 59, false};
constexpr reply_shape CORE_REPLY = {11, CORE_REPLY_LENGTH, 67, true};

command_frame read_frame(const reg_cmd *cmd, const reply_shape &shape)
{
    if (shape.core)
        return make_frame(CMD_READ_CORE, to_all(cmd), {cmd->chip_addr, cmd->reg_addr, cmd->extra});
    return make_frame(CMD_READ_CHIP, to_all(cmd), {cmd->chip_addr, cmd->reg_addr});
}

// A read of one register in one chip gets one reply. Once it goes to all chips or names all cores,
// the caller's count says how many to wait for, so the replies array must hold that many.
int expected_replies(const reg_cmd *cmd, int count, const reply_shape &shape)
{
    if (cmd->flags || (shape.core && cmd->extra == ALL_CORES))
        return count;
    return 1;
}

// A chip reply has its value in bytes 3 to 6, then chip and register address. A core reply puts
// the extra operand in byte 3 and so shifts the rest by one. The value bytes are copied as
// received, with no byte order conversion, unlike the writes, which send big-endian.
reg_reply decode_reply(const uint8_t *r, const reply_shape &shape)
{
    reg_reply reply{};
    const uint8_t *fields = shape.core ? r + 4 : r + 3;
    std::memcpy(&reply.value, fields, sizeof reply.value);
    reply.chip_addr = fields[4];
    reply.reg_addr = fields[5];
    if (shape.core)
        reply.extra = r[3];
    return reply;
}

// One read transaction; the caller holds read_lock.
int read_transaction(backend_runtime *rt, const reg_cmd *cmd, int count, reg_reply *replies,
                     int *received, int64_t timeout_ms, const reply_shape &shape)
{
    // Late replies to an earlier read are dropped before the new command goes out; otherwise they
    // would be taken as answers to it.
    queue_clear(rt->reg_queue);
    send_command(rt, read_frame(cmd, shape));
    // Split into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    const timespec timeout = {static_cast<time_t>(timeout_ms / 1000),
                              static_cast<long>(timeout_ms % 1000) * 1000000};
    const int expected = expected_replies(cmd, count, shape);
    int result = REG_READ_OK;
    int stored = 0;
    std::array<uint8_t, 11> r{};
    for (int i = 0; i < expected; ++i) {
        // Every reply gets the whole time-out from the moment it is awaited.
        if (queue_dequeue_for(rt->reg_queue, r.data(), shape.size, timeout) != 0) {
            // Replies stored before the time-out stay valid and are still counted in received.
            result = REG_READ_TIMEOUT;
            break;
        }
        // The last byte carries the CRC in its low five bits and, in a core reply, the mark above
        // them. A wrong header or missing mark ends the read, keeping what was stored so far.
        const uint8_t last = r[shape.size - 1];
        if (r[0] != 0xAA || r[1] != 0x55 || r[2] != shape.length_byte ||
            (shape.core && !(last & CORE_REPLY_MARK))) {
            result = REG_READ_MALFORMED;
            break;
        }
        // A reply with a bad CRC uses up one of the expected replies but is not stored, and
        // reading goes on. The result stays REG_READ_CRC even if later replies are good, unless a
        // time-out or malformed reply replaces it.
        if (QX_CRC5(&r[2], shape.crc_bits) != (last & 0x1F)) {
            result = REG_READ_CRC;
            continue;
        }
        replies[stored++] = decode_reply(r.data(), shape);
    }
    *received = stored;
    return result;
}

int sync_read(backend_runtime *rt, const reg_cmd *cmd, int count, reg_reply *replies, int *received,
              int64_t timeout_ms, const reply_shape &shape)
{
    *received = 0;
    if (!is_inited(rt))
        return RUNTIME_NOT_INITED;
    // Reads of one runtime share reg_queue, so they run one after another; two at once would clear
    // or take each other's replies.
    std::lock_guard<std::mutex> lock(rt->read_lock);
    return read_transaction(rt, cmd, count, replies, received, timeout_ms, shape);
}

// The runtime that register commands for a chain go through: the first
// created runtime of that chain, else the chain's register-only runtime.
backend_runtime *runtime_of_chain(int device_id)
{
    int n = 0;
    backend_runtime **created = get_all_created_runtime(&n);
    for (int i = 0; i < n; ++i)
        if (created[i]->device_id == device_id)
            return created[i];
    return get_fake_regio_runtime(device_id);
}

// A register-only runtime has no reader of its own: one runs for the length
// of the read. Holding read_lock across the reader's life keeps two such
// reads of one chain from sharing the link and the stop request.
int sync_read_by_id(int device_id, const reg_cmd *cmd, int count, reg_reply *replies, int *received,
                    int64_t timeout_ms, const reply_shape &shape)
{
    backend_runtime *rt = runtime_of_chain(device_id);
    // Separate queues mean an ordinary runtime, which takes the plain path. A null runtime goes
    // there too and comes back as RUNTIME_NOT_INITED.
    if (!rt || rt->resp_queue != rt->reg_queue)
        return sync_read(rt, cmd, count, replies, received, timeout_ms, shape);
    *received = 0;
    if (!is_inited(rt))
        return RUNTIME_NOT_INITED;
    std::lock_guard<std::mutex> lock(rt->read_lock);
    // The previous read left the stop request set, so it must be cleared before the new reader
    // starts, or that reader could see it at once.
    rt->get_response_stop.store(0, std::memory_order_release);
    std::thread reader;
    try {
        reader = std::thread(get_response_main, rt);
    } catch (const std::system_error &e) {
        applog(LOG_LEVEL_ERR, "device %d cannot start its reply reader: %s", device_id, e.what());
        // Nothing has been sent at this point and received is 0.
        return REG_READ_TIMEOUT;
    }
    int result = read_transaction(rt, cmd, count, replies, received, timeout_ms, shape);
    // The reader is stopped only after the transaction, as it feeds the queue being waited on, and
    // it is joined before read_lock is released.
    rt->get_response_stop.store(1, std::memory_order_release);
    reader.join();
    return result;
}

} // namespace

int set_inactive(backend_runtime *rt)
{
    if (!is_inited(rt))
        return RUNTIME_NOT_INITED;
    send_command(rt, make_frame(CMD_INACTIVE, true, {0x00, 0x00}));
    return 0;
}

// All chips are made inactive first and given time to settle. An address frame carries only the
// new address and nothing that says which chip is meant, so the frames go out in array order with
// a pause before each.
int set_chipaddr(backend_runtime *rt, const uint8_t *addresses, int count)
{
    if (!is_inited(rt))
        return RUNTIME_NOT_INITED;
    set_inactive(rt);
    sleep_pause(backend_timings::INACTIVE_SETTLE);
    for (int i = 0; i < count; ++i) {
        sleep_pause(backend_timings::ADDRESS_PACE);
        send_command(rt, make_frame(CMD_SET_ADDR, false, {addresses[i], 0x00}));
    }
    return 0;
}

// The value travels most significant byte first: 0x12345678 is sent as 12 34 56 78. A return of 0
// means the command was handed over, not that a chip confirmed it.
int set_chip_reg(backend_runtime *rt, const reg_cmd *cmd)
{
    if (!is_inited(rt))
        return RUNTIME_NOT_INITED;
    const auto v = big_endian(cmd->value);
    send_command(rt, make_frame(CMD_WRITE_CHIP, to_all(cmd),
                                {cmd->chip_addr, cmd->reg_addr, v[0], v[1], v[2], v[3]}));
    return 0;
}

int set_core_reg(backend_runtime *rt, const reg_cmd *cmd)
{
    if (!is_inited(rt))
        return RUNTIME_NOT_INITED;
    const auto v = big_endian(cmd->value);
    send_command(rt,
                 make_frame(CMD_WRITE_CORE, to_all(cmd),
                            {cmd->chip_addr, cmd->reg_addr, cmd->extra, v[0], v[1], v[2], v[3]}));
    return 0;
}

int sync_get_chip_reg(backend_runtime *rt, const reg_cmd *cmd, int count, reg_reply *replies,
                      int *received, int64_t timeout_ms)
{
    return sync_read(rt, cmd, count, replies, received, timeout_ms, CHIP_REPLY);
}

// With extra set to ALL_CORES, count replies are awaited even when only one chip is addressed.
int sync_get_core_reg(backend_runtime *rt, const reg_cmd *cmd, int count, reg_reply *replies,
                      int *received, int64_t timeout_ms)
{
    return sync_read(rt, cmd, count, replies, received, timeout_ms, CORE_REPLY);
}

int set_inactive_by_id(int device_id)
{
    return set_inactive(runtime_of_chain(device_id));
}

int set_chipaddr_by_id(int device_id, const uint8_t *addresses, int count)
{
    return set_chipaddr(runtime_of_chain(device_id), addresses, count);
}

int set_chip_reg_by_id(int device_id, const reg_cmd *cmd)
{
    return set_chip_reg(runtime_of_chain(device_id), cmd);
}

int set_core_reg_by_id(int device_id, const reg_cmd *cmd)
{
    return set_core_reg(runtime_of_chain(device_id), cmd);
}

int sync_get_chip_reg_by_id(int device_id, const reg_cmd *cmd, int count, reg_reply *replies,
                            int *received, int64_t timeout_ms)
{
    return sync_read_by_id(device_id, cmd, count, replies, received, timeout_ms, CHIP_REPLY);
}

int sync_get_core_reg_by_id(int device_id, const reg_cmd *cmd, int count, reg_reply *replies,
                            int *received, int64_t timeout_ms)
{
    return sync_read_by_id(device_id, cmd, count, replies, received, timeout_ms, CORE_REPLY);
}

namespace
{

// A read of register 0x00 sent to all chips; the chip address is left at 0.
const reg_cmd PING_CMD = {0, CMD_FLAG_ALL, 0, 0x00, 0};

} // namespace

// A runtime that cannot send counts no chips.
int ping_allchip(backend_runtime *rt)
{
    // The ping asks for more replies than a shorter chain can give, so it normally ends by
    // time-out and the read's result is ignored. With 60 chips answering, 60 replies are stored
    // and the wait for the 61st runs out. Replies that fail the CRC are not counted.
    std::vector<reg_reply> replies(PING_MAX_REPLIES);
    int received = 0;
    sync_get_chip_reg(rt, &PING_CMD, PING_MAX_REPLIES, replies.data(), &received,
                      pause_length_ms(backend_timings::PING_WAIT));
    return received;
}

// Going through the lookup by chain lets this count chips on a register-only runtime as well, with
// a reader started just for the read.
int ping_allchip_by_id(int device_id)
{
    std::vector<reg_reply> replies(PING_MAX_REPLIES);
    int received = 0;
    sync_get_chip_reg_by_id(device_id, &PING_CMD, PING_MAX_REPLIES, replies.data(), &received,
                            pause_length_ms(backend_timings::PING_WAIT));
    return received;
}

int send_iic_update_cmd(backend_runtime *rt, uint32_t value)
{
    const reg_cmd cmd = {value, CMD_FLAG_ALL, 0, IIC_UPDATE_REG, 0};
    return set_chip_reg(rt, &cmd);
}

// Values are placed by the chip's position in chip_addr, not by order of arrival. Entries of chips
// that did not answer keep what the caller had there, so the array should be preset if that
// matters. The return value counts the good replies.
int get_iic_update_reg(backend_runtime *rt, int count, uint32_t *values)
{
    if (count <= 0)
        return 0;
    std::vector<reg_reply> replies(static_cast<size_t>(count));
    int received = 0;
    const reg_cmd cmd = {0, CMD_FLAG_ALL, 0, IIC_UPDATE_REG, 0};
    sync_get_chip_reg(rt, &cmd, count, replies.data(), &received,
                      pause_length_ms(backend_timings::REGISTER_REPLY_WAIT));
    // If the runtime is null or not inited, received is 0 and the loop never touches rt.
    for (int k = 0; k < received; ++k) {
        for (size_t i = 0; i < rt->chip_addr.size(); ++i) {
            // With chip_addr holding 0, 4, 8, a reply from address 8 fills values[2]. A reply from
            // an address not in the list is passed over, though it still counts in the return
            // value.
            if (rt->chip_addr[i] == replies[static_cast<size_t>(k)].chip_addr) {
                values[i] = replies[static_cast<size_t>(k)].value;
                break;
            }
        }
    }
    return received;
}
