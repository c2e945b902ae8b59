// The observers of the monitor's events: each reports on standard output
// what happened on a chain and acknowledges the bits it handled. They run
// on the timer thread.
#include "backend/runtime.h"
#include "monitor/monitor_state.h"

namespace
{

// Reports one bit: prints the line and acknowledges the bit when it is set.
// The bit's message gets a line end of its own: printed bare, as the
// message texts stand, it would run into the next chain's header line on
// the console and in the log file, and no reader could tell them apart.
void report(monitor_event &e, uint64_t bit, const char *line)
{
    if (!(e.event & bit))
        return;
    monitor_print("%s\n", line);
    e.ack |= bit;
}

} // namespace

void dravenor_hashrate_monitor(backend_runtime *rt)
{
    monitor_flag *flag = get_flag_from_monitor(rt);
    if (!flag)
        return;
    // Every second call only: the rate of one five-second sample is noisy.
    if (count_call(monitor_state().hashrate_calls, rt) % 2 != 0)
        return;
    monitor_print("chain %d hashrate hashrate event happen\n", rt->device_id);
    report(flag->hashrate, EVENT_HASHRATE_LOW, "Low hashrate detected !");
    monitor_status st;
    read_status_from_monitor(&st, rt);
    monitor_print("=======[DEVICE : %d]========\n", rt->device_id);
    monitor_print("no ratio hashrate last_5s: %f \n", st.rate_5s * 1e-9);
    monitor_print("no ratio hashrate last_2min: %f \n", st.rate_2min * 1e-9);
    monitor_print("no ratio hashrate lifetime: %f \n", st.rate_avg * 1e-9);
}

void dravenor_temperature_monitor(backend_runtime *rt)
{
    monitor_flag *flag = get_flag_from_monitor(rt);
    if (!flag)
        return;
    count_call(monitor_state().temperature_calls, rt);
    monitor_print("chain %d hashrate temperature event happen\n", rt->device_id);
    report(flag->temperature, EVENT_TEMP_READ_FAIL, "can not read temperatire sensor");
    report(flag->temperature, EVENT_TEMP_TOO_HOT, "temperature detected too high");
}

void dravenor_fan_monitor(backend_runtime *rt)
{
    monitor_flag *flag = get_flag_from_monitor(rt);
    if (!flag)
        return;
    count_call(monitor_state().fan_calls, rt);
    monitor_print("chain %d hashrate fan event happen\n", rt->device_id);
    report(flag->fan, EVENT_FAN_READ_FAIL, "fan speed read fail");
    report(flag->fan, EVENT_FAN_FAST, "fan speed fast");
    report(flag->fan, EVENT_FAN_SLOW, "fan speed slow");
}

void dravenor_chip_status_monitor(backend_runtime *rt)
{
    monitor_flag *flag = get_flag_from_monitor(rt);
    if (!flag)
        return;
    count_call(monitor_state().chip_status_calls, rt);
    monitor_print("chain %d hashrate chip status event happen\n", rt->device_id);
    // Chips without nonces and a failed query stay raised: they are
    // reported again every round until they go away.
    if (flag->chip_status.event & EVENT_CHIP_DEAD) {
        const uint32_t mask = rt->chip_bitmask ? rt->chip_bitmask[0].load() : 0;
        monitor_print("some chip died %x\n", mask);
        flag->chip_status.ack |= EVENT_CHIP_DEAD;
    }
    report(flag->chip_status, EVENT_CHIP_SLOW, "some chip working slow");
}

void dravenor_heartbeat_monitor(backend_runtime *rt)
{
    monitor_flag *flag = get_flag_from_monitor(rt);
    if (!flag)
        return;
    count_call(monitor_state().heartbeat_calls, rt);
    monitor_print("chain %d hashrate heartbeat event happen\n", rt->device_id);
    report(flag->heartbeat, EVENT_HEARTBEAT_FAIL, "heartbeat failed");
}
