// The three threads of a chain: get_response moves reply bytes from the link
// into resp_queue, scanhash cuts them into frames and sorts register replies
// from nonces, send_work writes the works queued by async_push_work.
#include "backend/runtime_threads.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "backend/repeat_nonce.h"
#include "backend/runtime.h"
#include "backend/timings.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/thread.h"
#include "device/device.h"

namespace
{

constexpr size_t READ_CHUNK = 16;
constexpr auto BACKOFF_MIN = backend_timings::RECEIVE_BACKOFF_MIN.length;
constexpr auto BACKOFF_MAX = backend_timings::RECEIVE_BACKOFF_MAX.length;

constexpr size_t FRAME_BUFFER_BYTES = 512; // the longest frame is 257 bytes
constexpr uint8_t FRAME_HEAD_0 = 0xAA;
constexpr uint8_t FRAME_HEAD_1 = 0x55;

// pakcet_2_nonce results.
constexpr int DECODE_NONCE = 0;
constexpr int DECODE_REGISTER = 1;
constexpr int DECODE_BAD_CRC = 2;

// A stop request is answered once: the thread that sees it clears it.
bool stop_requested(std::atomic<uint8_t> &stop)
{
    if (!stop.load(std::memory_order_acquire))
        return false;
    stop.store(0, std::memory_order_release);
    return true;
}

// Counter r of a chip's statistics, in the record's order: check results 0
// to 3, then repeats and CRC errors.
std::atomic<uint64_t> *stat_counter(chip_stat &stat, int r)
{
    switch (r) {
    case 0:
        return &stat.shares;
    case 1:
        return &stat.below_target;
    case 2:
        return &stat.hw_errors;
    case 3:
        return &stat.diff_mismatch;
    case 4:
        return &stat.repeated;
    case 5:
        return &stat.crc_errors;
    default:
        return nullptr;
    }
}

// Takes count bytes of the reply stream; false when the thread is to end.
bool take(backend_runtime *rt, uint8_t *dst, size_t count)
{
    if (count > 0)
        queue_dequeue(rt->resp_queue, dst, count);
    return !stop_requested(rt->scanhash_stop);
}

// Reads the next frame (0xAA 0x55, then the length byte L and L - 1 more
// bytes) into frame; its length, L + 2, in *length. False when the thread
// is to end.
bool next_frame(backend_runtime *rt, std::array<uint8_t, FRAME_BUFFER_BYTES> &frame, size_t *length)
{
    for (;;) {
        frame.fill(0);
        if (!take(rt, &frame[0], 1))
            return false;
        for (;;) {
            while (frame[0] != FRAME_HEAD_0)
                if (!take(rt, &frame[0], 1))
                    return false;
            if (!take(rt, &frame[1], 1))
                return false;
            if (frame[1] == FRAME_HEAD_1)
                break;
            frame[0] = frame[1]; // 0xAA 0xAA 0x55: the second 0xAA may start the frame
        }
        if (!take(rt, &frame[2], 1))
            return false;
        const size_t l = frame[2];
        // A zero length counts no bytes at all, not even its own: no frame
        // can be cut from it, so the search for the next header starts over.
        if (l == 0)
            continue;
        if (!take(rt, &frame[3], l - 1))
            return false;
        *length = l + 2;
        return true;
    }
}

void handle_nonce(backend_runtime *rt, uint32_t chip, const uint8_t *nonce,
                  const std::vector<uint8_t> &ans)
{
    // The chip index comes from the chip's own address byte; one that names
    // no chip of this chain would index past the per-chip arrays.
    if (chip >= static_cast<uint32_t>(rt->chip_num)) {
        rt->chip_index_errors.fetch_add(1, std::memory_order_relaxed);
        applog(LOG_LEVEL_WARNING, "chain %d nonce of chip %u beyond chip count %d dropped",
               rt->device_id, chip, rt->chip_num);
        return;
    }
    chip_stat &stat = rt->chip_stats[chip];
    if (platform_check_repeat_nonce(rt, chip, nonce) != 0) {
        stat.repeated.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int r = rt->check_nonce(rt, ans.data());
    if (std::atomic<uint64_t> *counter = stat_counter(stat, r))
        counter->fetch_add(1, std::memory_order_relaxed);
    if (r == 0 || r == 1) {
        rt->nonces_found.fetch_add(1, std::memory_order_relaxed);
        rt->chip_nonce_count[chip].fetch_add(1, std::memory_order_relaxed);
    }
    if (r == 0)
        queue_enqueue(rt->nonce_owner->ans_queue, ans.data(), 1);
}

// The FPGA's work FIFO reports room for far more than one packet, so the
// wait for room ends at once in practice. Should the room ever stay short, a
// sender must not hold send_lock spinning for ever: it polls with a short
// pause and gives up when the chain stops mining or the patience runs out;
// the work is then lost like any failed send. The patience is many times
// what the slowest link needs to drain a whole packet.
constexpr auto FIFO_ROOM_POLL = backend_timings::WORK_FIFO_ROOM_POLL.length;
constexpr auto FIFO_ROOM_PATIENCE = backend_timings::WORK_FIFO_ROOM_PATIENCE.length;

// Called with send_lock held.
bool wait_for_fifo_room(backend_runtime *rt, uint32_t size)
{
    const device_ops *ops = dev_ctrl();
    const auto deadline = std::chrono::steady_clock::now() + FIFO_ROOM_PATIENCE;
    while (static_cast<uint32_t>(ops->dev_get_work_fifo_capacity_fpga(rt->device_id)) < size) {
        if (!rt->mining.load(std::memory_order_acquire) ||
            std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(FIFO_ROOM_POLL);
    }
    return true;
}

} // namespace

void send_one_work(backend_runtime *rt, const void *work)
{
    const device_ops *ops = dev_ctrl();
    const auto size = static_cast<uint32_t>(rt->work_packet_size);
    std::vector<uint8_t> packet(size, 0);
    rt->work_2_packet(rt, work, packet.data());
    int result;
    {
        std::lock_guard<std::mutex> lock(rt->send_lock);
        if (!wait_for_fifo_room(rt, size)) {
            applog(LOG_LEVEL_ERR, "device %d work fifo has no room for %u bytes, work dropped",
                   rt->device_id, size);
            return;
        }
        result = ops->dev_send_work_cmd_fpga(rt->device_id, packet.data(), packet.size());
    }
    if (result > 0)
        rt->works_sent.fetch_add(1, std::memory_order_relaxed);
    else
        applog(LOG_LEVEL_ERR, "device %d push work failed,errcode %d \n", rt->device_id, result);
}

void get_response_main(backend_runtime *rt)
{
    name_thread("get_response", rt->device_id);
    const device_ops *ops = dev_ctrl();
    std::array<uint8_t, READ_CHUNK> buffer{};
    auto backoff = BACKOFF_MIN;
    for (;;) {
        const int n =
            ops->dev_read_nonce_reg_data_fpga(rt->device_id, buffer.data(), buffer.size());
        if (stop_requested(rt->get_response_stop))
            return;
        liveness_stamp_chain(rt->device_id); // the read came back: this chain's path moves
        if (n > 0) {
            queue_enqueue(rt->resp_queue, buffer.data(),
                          std::min(static_cast<size_t>(n), buffer.size()));
            buffer.fill(0);
            backoff = BACKOFF_MIN;
        } else {
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, BACKOFF_MAX);
        }
    }
}

void scanhash_main(backend_runtime *rt)
{
    name_thread("scanhash", rt->device_id);
    std::vector<uint8_t> ans(static_cast<size_t>(rt->ans_size));
    std::vector<uint8_t> nonce(static_cast<size_t>(rt->nonce_size));
    std::array<uint8_t, FRAME_BUFFER_BYTES> frame{};
    size_t length = 0;
    while (next_frame(rt, frame, &length)) {
        std::fill(ans.begin(), ans.end(), 0);
        uint32_t chip = 0;
        const int r = rt->pakcet_2_nonce(rt, frame.data(), ans.data(), nonce.data(), &chip);
        if (r == DECODE_REGISTER)
            queue_enqueue(rt->reg_queue, frame.data(), length);
        else if (r == DECODE_BAD_CRC)
            rt->chip_stats[0].crc_errors.fetch_add(1, std::memory_order_relaxed);
        else if (r == DECODE_NONCE)
            handle_nonce(rt, chip, nonce.data(), ans);
    }
}

void send_work_main(backend_runtime *rt)
{
    name_thread("send_work", rt->device_id);
    std::vector<uint8_t> work(static_cast<size_t>(rt->work_size));
    for (;;) {
        std::fill(work.begin(), work.end(), 0);
        queue_dequeue(rt->work_queue, work.data(), 1);
        if (stop_requested(rt->send_work_stop))
            return;
        if (rt->mining.load(std::memory_order_relaxed))
            send_one_work(rt, work.data());
    }
}
