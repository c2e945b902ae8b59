// The shared operations of every backend template: bringing a chain up and
// down, starting and stopping mining, and the work and answer paths.
#include <chrono>
#include <system_error>
#include <thread>

#include "backend/runtime.h"
#include "backend/runtime_threads.h"
#include "backend/timings.h"
#include "core/log.h"
#include "device/device.h"

namespace {

void pause_for_power()
{
    sleep_pause(backend_timings::POWER_PAUSE);
}

void call_softreset_all_chip(backend_runtime *rt)
{
    if (rt->softreset_all_chip)
        rt->softreset_all_chip(rt);
}

queue_t *answer_queue_of(backend_runtime *rt)
{
    return (rt->nonce_owner ? rt->nonce_owner : rt)->ans_queue;
}

// Asks every thread still running to stop, wakes the ones waiting on their
// queues and waits for them.
void stop_threads(backend_runtime *rt)
{
    rt->scanhash_stop.store(1, std::memory_order_release);
    rt->get_response_stop.store(1, std::memory_order_release);
    rt->send_work_stop.store(1, std::memory_order_release);
    for (queue_t *q : {rt->resp_queue, rt->ans_queue, rt->reg_queue, rt->work_queue})
        if (q)
            queue_force_wakeup(q);
    for (std::thread *t : {&rt->get_response_thread, &rt->scanhash_thread, &rt->send_work_thread})
        if (t->joinable())
            t->join();
}

void free_queue(queue_t *&q)
{
    queue_free(q);
    q = nullptr;
}

} // namespace

int backend_init_base(backend_runtime *rt, int device_id)
{
    const device_ops *ops = dev_ctrl();
    rt->device_id = device_id;
    ops->power_off_fpga(device_id);
    pause_for_power();
    ops->power_on_fpga(device_id);
    pause_for_power();
    ops->hardreset_fpga(device_id);
    pause_for_power();
    ops->softreset_fpga(device_id);
    ops->sub_dev_init_fpga(device_id);

    rt->resp_queue = queue_new(1, 0);
    rt->ans_queue = queue_new(static_cast<size_t>(rt->ans_size), 0);
    rt->reg_queue = queue_new(1, 0);
    rt->work_queue = queue_new(static_cast<size_t>(rt->work_size), 0);

    const auto chips = static_cast<size_t>(rt->chip_num > 0 ? rt->chip_num : 0);
    rt->chip_addr.assign(chips, 0);
    rt->chip_nonce_count = std::make_unique<std::atomic<uint32_t>[]>(chips);
    rt->last_nonces.assign(chips * 2 * static_cast<size_t>(rt->nonce_size), 0);
    rt->chip_bitmask = std::make_unique<std::atomic<uint32_t>[]>((chips + 31) / 32);
    rt->chip_stats = std::make_unique<chip_stat[]>(chips);

    rt->addr_interval.store(-1, std::memory_order_relaxed);
    rt->scanhash_stop.store(0, std::memory_order_relaxed);
    rt->get_response_stop.store(0, std::memory_order_relaxed);
    rt->send_work_stop.store(0, std::memory_order_relaxed);
    rt->works_sent.store(0, std::memory_order_relaxed);
    rt->nonces_found.store(0, std::memory_order_relaxed);
    if (!rt->nonce_owner)
        rt->nonce_owner = rt;

    if (rt->global_idx_init)
        rt->global_idx_init(rt);

    call_softreset_all_chip(rt);
    ops->softreset_fpga(device_id);

    try {
        rt->get_response_thread = std::thread(get_response_main, rt);
        rt->scanhash_thread = std::thread(scanhash_main, rt);
        rt->send_work_thread = std::thread(send_work_main, rt);
    } catch (const std::system_error &e) {
        applog(LOG_LEVEL_ERR, "device %d cannot start its threads: %s", device_id, e.what());
        stop_threads(rt);
        return -1;
    }
    // From here on this chain's scanhash thread may write into its owner's
    // answer queue: the owner must outlive it (see backend_exit_base).
    if (rt->nonce_owner != rt)
        rt->nonce_owner->answer_writers.fetch_add(1, std::memory_order_acq_rel);
    rt->inited.store(1, std::memory_order_release);
    return 0;
}

int start_mining_base(backend_runtime *rt)
{
    call_softreset_all_chip(rt);
    dev_ctrl()->softreset_fpga(rt->device_id);
    queue_clear(rt->resp_queue);
    if (rt->setup_all_chip)
        rt->setup_all_chip(rt);
    rt->mining.store(1, std::memory_order_release);
    return 0;
}

int stop_mining_base(backend_runtime *rt)
{
    call_softreset_all_chip(rt);
    dev_ctrl()->softreset_fpga(rt->device_id);
    rt->mining.store(0, std::memory_order_release);
    return 0;
}

int backend_exit_base(backend_runtime *rt)
{
    // Other chains deliver their answers into this runtime's queue; freeing
    // it under their scanhash threads would have them write into freed
    // memory. They go first, and this one is refused until they have.
    if (const int writers = rt->answer_writers.load(std::memory_order_acquire); writers > 0) {
        applog(LOG_LEVEL_ERR,
               "device %d still receives the answers of %d other chains; exit them first",
               rt->device_id, writers);
        return RUNTIME_ANSWERS_OWNED;
    }
    const bool was_inited = rt->inited.load(std::memory_order_acquire) != 0;
    rt->mining.store(0, std::memory_order_release);
    rt->inited.store(0, std::memory_order_release);
    call_softreset_all_chip(rt);
    stop_threads(rt);
    if (was_inited && rt->nonce_owner && rt->nonce_owner != rt)
        rt->nonce_owner->answer_writers.fetch_sub(1, std::memory_order_acq_rel);
    // The work-id table goes only after the threads that pack works into it
    // and decode replies against it have ended.
    if (rt->global_idx_free)
        rt->global_idx_free(rt);

    free_queue(rt->resp_queue);
    free_queue(rt->ans_queue);
    free_queue(rt->reg_queue);
    free_queue(rt->work_queue);
    rt->chip_addr.clear();
    rt->chip_nonce_count.reset();
    rt->last_nonces.clear();
    rt->chip_bitmask.reset();
    rt->chip_stats.reset();

    rt->nonce_owner = nullptr;
    rt->works_sent.store(0, std::memory_order_relaxed);
    rt->nonces_found.store(0, std::memory_order_relaxed);
    rt->addr_interval.store(-1, std::memory_order_relaxed);
    dev_ctrl()->power_off_fpga(rt->device_id);
    return 0;
}

int push_work_base(backend_runtime *rt, const void *work)
{
    if (!rt->mining.load(std::memory_order_acquire))
        return 4;
    send_one_work(rt, work);
    return 0;
}

int async_push_work_base(backend_runtime *rt, const void *work)
{
    queue_enqueue(rt->work_queue, work, 1);
    return 0;
}

int pop_ans_base(backend_runtime *rt, void *ans)
{
    queue_dequeue(answer_queue_of(rt), ans, 1);
    return 0;
}

int try_pop_ans_base(backend_runtime *rt, void *ans)
{
    return queue_try_dequeue(answer_queue_of(rt), ans, 1);
}
