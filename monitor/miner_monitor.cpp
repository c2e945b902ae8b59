// The monitor's life: its subjects, its timer with the six tasks, the start
// once every chain mines, and the stop. See monitor.h for the threads and
// the locking.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "backend/runtime.h"
#include "core/log.h"
#include "core/test_timing.h"
#include "monitor/monitor_state.h"
#include "monitor/timings.h"

namespace
{

struct monitor_runtime {
    std::unique_ptr<observable_subject> temperature;
    std::unique_ptr<observable_subject> hashrate;
    std::unique_ptr<observable_subject> chip_status;
    std::unique_ptr<observable_subject> heartbeat;
    std::unique_ptr<observable_subject> fan;
    std::unique_ptr<task_timer> timer;

    // The start thread runs detached; a stop waits under start_lock until it
    // has ended, and the thread starts the timer only while no stop is
    // asked for, so a stop never races a timer that is about to start.
    std::mutex start_lock;
    std::condition_variable start_wake;
    bool stopping = false;        // under start_lock
    bool starter_running = false; // under start_lock
};

monitor_runtime &mon()
{
    // Never destroyed: the timer and start threads may still run while the
    // process ends.
    static monitor_runtime &m = *new monitor_runtime;
    return m;
}

// Runs update on every created runtime, notifies the subject for each chain
// whose event mask (picked by which) is raised, then clears what the
// observers acknowledged. Unacknowledged bits stay for the next round.
template <typename Update>
void for_each_chain(observable_subject *subject, monitor_event monitor_flag::*which,
                    Update update)
{
    int count = 0;
    backend_runtime **table = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i) {
        backend_runtime *rt = table[i];
        monitor_flag *flag = get_flag_from_monitor(rt);
        if (!flag)
            continue;
        update(rt, i);
        monitor_event &e = flag->*which;
        if (e.event != 0) {
            subject_notify_all(subject, rt);
            e.event &= ~e.ack;
            e.ack = 0;
        }
    }
}

void temperature_task(int)
{
    for_each_chain(mon().temperature.get(), &monitor_flag::temperature,
                   [](backend_runtime *rt, int) {
                       update_temperature(rt);
                       protect_temperature(rt);
                   });
    fan_duty_round();
}

void hashrate_task(int)
{
    for_each_chain(mon().hashrate.get(), &monitor_flag::hashrate,
                   [](backend_runtime *rt, int) { update_hashrate(rt); });
}

void chip_status_task(int)
{
    for_each_chain(mon().chip_status.get(), &monitor_flag::chip_status,
                   [](backend_runtime *rt, int) { update_chip_status(rt); });
}

void heartbeat_task(int)
{
    for_each_chain(mon().heartbeat.get(), &monitor_flag::heartbeat, [](backend_runtime *, int) {});
}

void fan_task(int)
{
    for_each_chain(mon().fan.get(), &monitor_flag::fan, [](backend_runtime *rt, int index) {
        if (index == 0) // the fans are the board's; chain 0's record keeps them
            update_fan_speed(rt);
    });
}

void nonce_detail_task(int)
{
    int count = 0;
    backend_runtime **table = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i)
        applog(LOG_LEVEL_NOTICE, "%s", nonce_detail_text(table[i]).c_str());
}

bool all_mining()
{
    int count = 0;
    backend_runtime **table = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i)
        if (!table[i]->mining.load(std::memory_order_acquire))
            return false;
    return true;
}

void starter_done(monitor_runtime &m, std::unique_lock<std::mutex> &lock)
{
    m.starter_running = false;
    lock.unlock();
    m.start_wake.notify_all();
}

void monitor_start_thread()
{
    monitor_runtime &m = mon();
    std::unique_lock<std::mutex> lock(m.start_lock);
    while (!m.stopping && !all_mining())
        m.start_wake.wait_for(lock, monitor_timing::MINING_POLL);
    if (m.stopping)
        return starter_done(m, lock);
    lock.unlock();
    // The first round runs here, before the timer exists, so a stop during
    // it only has to wait for this thread.
    exec_all_task(m.timer.get());
    lock.lock();
    if (!m.stopping)
        start_task_timer(m.timer.get());
    starter_done(m, lock);
}

void observe(std::unique_ptr<observable_subject> &subject, void (*fn)(backend_runtime *))
{
    subject_observe(subject.get(), fn);
}

} // namespace

int monitor_chip_status_period()
{
    constexpr const char *variable = "TALVERN_MONITOR_CHIP_STATUS_MS";
    const char *text = std::getenv(variable);
    if (!text || !*text)
        return CHIP_STATUS_TASK_MS;
    const std::optional<int> ms = parse_whole_up_to(text, CHIP_STATUS_TASK_MS);
    if (!ms) {
        applog(LOG_LEVEL_WARNING,
               "%s='%s' is not a number of milliseconds from 1 to %d; using %d ms", variable, text,
               CHIP_STATUS_TASK_MS, CHIP_STATUS_TASK_MS);
        return CHIP_STATUS_TASK_MS;
    }
    if (*ms != CHIP_STATUS_TASK_MS)
        applog(LOG_LEVEL_NOTICE, "%s=%d: chip states every %d ms instead of %d ms (a test setting)",
               variable, *ms, *ms, CHIP_STATUS_TASK_MS);
    return *ms;
}

int miner_monitor_init()
{
    monitor_runtime &m = mon();
    monitor_status_reset();
    protect_init();
    m.temperature = new_observable_subject();
    m.hashrate = new_observable_subject();
    m.chip_status = new_observable_subject();
    m.heartbeat = new_observable_subject();
    m.fan = new_observable_subject();
    m.timer = new_task_timer();
    if (!m.temperature || !m.hashrate || !m.chip_status || !m.heartbeat || !m.fan || !m.timer)
        return -1;
    add_new_task(m.timer.get(), temperature_task, TEMPERATURE_TASK_MS);
    add_new_task(m.timer.get(), hashrate_task, HASHRATE_TASK_MS);
    add_new_task(m.timer.get(), chip_status_task, monitor_chip_status_period());
    add_new_task(m.timer.get(), heartbeat_task, HEARTBEAT_TASK_MS);
    add_new_task(m.timer.get(), fan_task, FAN_TASK_MS);
    add_new_task(m.timer.get(), nonce_detail_task, NONCE_DETAIL_TASK_MS);
    return 0;
}

void dravenor_register_status_monitor()
{
    add_hashrate_observer(dravenor_hashrate_monitor);
    add_temperature_observer(dravenor_temperature_monitor);
    add_temperature_observer(fan_speed_moderator);
    add_chip_status_observer(dravenor_chip_status_monitor);
    add_heartbeat_observer(dravenor_heartbeat_monitor);
    add_fanspeed_observer(dravenor_fan_monitor);
}

void add_temperature_observer(void (*fn)(backend_runtime *)) { observe(mon().temperature, fn); }
void add_hashrate_observer(void (*fn)(backend_runtime *)) { observe(mon().hashrate, fn); }
void add_chip_status_observer(void (*fn)(backend_runtime *)) { observe(mon().chip_status, fn); }
void add_heartbeat_observer(void (*fn)(backend_runtime *)) { observe(mon().heartbeat, fn); }
void add_fanspeed_observer(void (*fn)(backend_runtime *)) { observe(mon().fan, fn); }

void miner_monitor_start()
{
    monitor_runtime &m = mon();
    if (!m.timer)
        return;
    std::lock_guard<std::mutex> lock(m.start_lock);
    if (m.starter_running || m.timer->running.load(std::memory_order_acquire))
        return;
    m.stopping = false;
    try {
        std::thread(monitor_start_thread).detach();
        m.starter_running = true;
    } catch (const std::system_error &e) {
        applog(LOG_LEVEL_ERR, "monitor start thread create failed: %s", e.what());
    }
}

void miner_monitor_stop()
{
    monitor_runtime &m = mon();
    {
        std::unique_lock<std::mutex> lock(m.start_lock);
        m.stopping = true;
        m.start_wake.notify_all();
        m.start_wake.wait(lock, [&m] { return !m.starter_running; });
    }
    stop_task_timer(m.timer.get());
}

task_timer *miner_monitor_timer()
{
    return mon().timer.get();
}

void miner_monitor_deinit()
{
    miner_monitor_stop();
    monitor_runtime &m = mon();
    destroy_task_timer(std::move(m.timer));
    destroy_observable_subject(std::move(m.temperature));
    destroy_observable_subject(std::move(m.hashrate));
    destroy_observable_subject(std::move(m.chip_status));
    destroy_observable_subject(std::move(m.heartbeat));
    destroy_observable_subject(std::move(m.fan));
    monitor_status_reset();
}
