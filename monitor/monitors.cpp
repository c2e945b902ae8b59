// The per-chain updates of the monitor's tasks: chip temperatures through
// the register-0x20 sensor bridge, the fans, the hash rate and the chip
// states, and the nonce counter report. See monitor.h for the threads and
// the locking.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <vector>

#include "backend/chip_cmd.h"
#include "backend/runtime.h"
#include "backend/setup.h"
#include "common/general/format_text.h"
#include "core/log.h"
#include "hal/fan.h"
#include "monitor/monitor_state.h"
#include "monitor/protect.h"
#include "monitor/timings.h"

namespace
{

// The sensor sits at bus address 0x98 behind every chip's register 0x20;
// bits 15..8 of the command select the sensor register.
constexpr uint32_t SENSOR_COMMAND = 0x980000;
// One command selects one sensor register, so a full reading takes two rounds over the chain, one
// for each member.
struct sensor_position {
    uint32_t degrees;  // register with the whole degrees
    uint32_t fraction; // register with the fraction (in 1/256 of a degree)
};
// OR-ed into SENSOR_COMMAND, this gives 0x980000 for the degrees and 0x981500 for the fraction.
// read_temperature() returns this position as `local` and the second as `remote`.
constexpr sensor_position FIRST_POSITION = {0x0000, 0x1500};
constexpr sensor_position SECOND_POSITION = {0x0100, 0x1000};
// A mean change of this many degrees between two reads is a change.
constexpr double TEMPERATURE_CHANGE = 0.99;
constexpr double LOW_RATE_RATIO = 0.9;
constexpr size_t NONCE_DETAIL_MAX = 1023; // the report's text is cut here
constexpr uint8_t SENSOR_BRIDGE_REG = 0x20;

// Register 0x20 of every chip into values by the index of the chip's
// address (chips that did not answer keep 0, replies from unknown addresses
// are dropped); answered[i] says whether chip i replied. The replies.
int read_bridge(backend_runtime *rt, int count, uint32_t *values, bool *answered)
{
    std::vector<reg_reply> replies(static_cast<size_t>(count));
    int received = 0;
    reg_cmd cmd{};
    cmd.flags = 1; // all chips
    cmd.reg_addr = SENSOR_BRIDGE_REG;
    sync_get_chip_reg(rt, &cmd, count, replies.data(), &received,
                      monitor_timing::SENSOR_READ_TIMEOUT.count());
    // The address list and the caller's arrays may differ in length; the shorter one bounds the
    // search, so values[i] stays within count.
    const size_t known = std::min(rt->chip_addr.size(), static_cast<size_t>(count));
    for (int k = 0; k < received; ++k) {
        for (size_t i = 0; i < known; ++i) {
            // Replies are placed by address, not by order of arrival. If two carry the same
            // address, the later value wins, yet both count in the returned number.
            if (rt->chip_addr[i] == replies[static_cast<size_t>(k)].chip_addr) {
                values[i] = replies[static_cast<size_t>(k)].value;
                if (answered)
                    answered[i] = true;
                break;
            }
        }
    }
    return received;
}

// Selects a sensor register on every chip, waits for the sensor and reads
// the bridge back.
int select_and_read(backend_runtime *rt, uint32_t selector, int count, uint32_t *values,
                    bool *answered)
{
    // On this early return neither values nor answered is touched, so callers must not take their
    // contents for fresh data.
    if (!rt || !rt->inited.load(std::memory_order_acquire) || count <= 0)
        return 0;
    // The order matters: the command picks the register, the pause lets the sensor follow, and
    // only then does the bridge hold the value asked for.
    send_iic_update_cmd(rt, selector);
    std::this_thread::sleep_for(monitor_timing::SENSOR_SETTLE);
    // Cleared before each read because read_one_pos() uses one buffer for both registers; a silent
    // chip would otherwise keep its degrees as its fraction.
    std::fill(values, values + count, 0u);
    if (answered)
        std::fill(answered, answered + count, false);
    return read_bridge(rt, count, values, answered);
}

bool inited_chain(const backend_runtime *rt)
{
    // Does not test for null, unlike valid_chain(), so it has to come after that check.
    return rt->inited.load(std::memory_order_acquire) != 0;
}

bool valid_chain(const backend_runtime *rt)
{
    return rt && rt->device_id >= 0 && rt->device_id < MONITOR_MAX_CHAINS;
}

int chip_count(const backend_runtime *rt)
{
    // A negative chip_num counts as no chips; cast to size_t unclamped, it would ask for a huge
    // vector.
    return std::max<int32_t>(rt->chip_num, 0);
}

// One sensor position of every chip, in degrees; `answered` per chip.
int read_one_pos(backend_runtime *rt, const sensor_position &pos, float *out,
                 std::vector<bool> &answered)
{
    const int chips = chip_count(rt);
    // `answered` stays as the caller passed it here, which is why read_temperature() checks the
    // vectors' sizes before indexing them.
    if (!rt->inited.load(std::memory_order_acquire) || chips == 0)
        return 0;
    std::vector<uint32_t> raw(static_cast<size_t>(chips));
    // Plain bool arrays, since select_and_read() takes a bool pointer and std::vector<bool> packs
    // its elements and cannot give one.
    std::unique_ptr<bool[]> whole(new bool[static_cast<size_t>(chips)]);
    std::unique_ptr<bool[]> part(new bool[static_cast<size_t>(chips)]);
    select_and_read(rt, SENSOR_COMMAND | pos.degrees, chips, raw.data(), whole.get());
    for (int i = 0; i < chips; ++i)
        out[i] = static_cast<float>(raw[static_cast<size_t>(i)] >> 24);
    const int replies =
        select_and_read(rt, SENSOR_COMMAND | pos.fraction, chips, raw.data(), part.get());
    answered.assign(static_cast<size_t>(chips), false);
    for (int i = 0; i < chips; ++i) {
        // The value sits in the top byte both times: 0x37000000 gives 55 degrees, and a fraction
        // of 0x80000000 adds 128/256, making 55.5.
        out[i] += static_cast<float>(raw[static_cast<size_t>(i)] >> 24) / 256.0f;
        // A chip counts only when both halves arrived; with one missing, the number in `out` is
        // incomplete.
        answered[static_cast<size_t>(i)] = whole[i] && part[i];
    }
    return replies;
}

// Mean of (before - after) over the chips read both times; 0 when none was.
double mean_change(const float *before, const float *after, const bool *was, const bool *is,
                   int count)
{
    double sum = 0;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (!was[i] || !is[i])
            continue;
        // Positive means the chip cooled. Opposite changes cancel: one chip 3 degrees up and
        // another 3 down give a mean of 0, so this measures the chain's drift and not the single
        // chip's.
        sum += before[i] - after[i];
        ++n;
    }
    return n ? sum / n : 0;
}

} // namespace

monitor_tables &monitor_state()
{
    // Never destroyed: the timer thread may still use it while the process ends.
    static monitor_tables &tables = *new monitor_tables;
    return tables;
}

std::string monitor_text(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_text(fmt, ap);
    va_end(ap);
    return text;
}

void monitor_print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat_text(fmt, ap);
    va_end(ap);
    fputs(text.c_str(), stdout);
    // Output sent to a file or pipe is normally block-buffered; flushing makes each message show
    // up at once.
    fflush(stdout);
}

int count_call(std::array<int, MONITOR_COUNTER_CHAINS> &counters, const backend_runtime *rt)
{
    if (!rt || rt->device_id < 0 || rt->device_id >= MONITOR_COUNTER_CHAINS)
        return 0;
    // Returns the count including this call, so the first call gives 1 and a caller testing for
    // even numbers acts on the second, fourth and so on.
    return ++counters[static_cast<size_t>(rt->device_id)];
}

monitor_flag *get_flag_from_monitor(const backend_runtime *rt)
{
    // Points into the shared tables, so bits set through it are seen by every other user of the
    // chain's flags. It is null for a null runtime or an id out of range.
    return valid_chain(rt) ? &monitor_state().flags[static_cast<size_t>(rt->device_id)] : nullptr;
}

std::array<bool, MONITOR_MAX_CHIPS> monitor_temp_answered(int device_id)
{
    if (device_id < 0 || device_id >= MONITOR_MAX_CHAINS)
        return {};
    return monitor_state().temp_answered[static_cast<size_t>(device_id)];
}

void monitor_reset_for_test()
{
    // Assigned in place, so pointers and references into the tables stay valid but see the start
    // values. The protection's reset keeps its configured limits.
    monitor_state() = monitor_tables{};
    monitor_status_reset();
    protect_reset_for_test();
}

int update_status_array(backend_runtime *rt, uint32_t selector, int count, uint32_t *values)
{
    return select_and_read(rt, selector, count, values, nullptr);
}

int read_temperature(backend_runtime *rt, float *local, float *remote, int count,
                     bool *answered)
{
    const int chips = std::min(chip_count(rt), count);
    // Sized for the whole chain even when the caller wants fewer values, because read_one_pos()
    // writes one entry per chip; only the first `chips` are copied out.
    std::vector<float> first(static_cast<size_t>(chip_count(rt)));
    std::vector<float> second(first.size());
    std::vector<bool> ok_first, ok_second;
    // The second position is read even when a chip missed the first: the
    // chips that did answer must not keep a stale die temperature because
    // one sensor is dead. The result still says which read came up short.
    int result = 0;
    const int n1 = read_one_pos(rt, FIRST_POSITION, first.data(), ok_first);
    std::copy_n(first.begin(), chips, local);
    const int n2 = read_one_pos(rt, SECOND_POSITION, second.data(), ok_second);
    std::copy_n(second.begin(), chips, remote);
    // A short first read hides a short second one: with 10 chips, 9 and 8 replies give 1, while 10
    // and 8 give 2. A chain not yet initialised has no replies and gives 1 if it has chips.
    if (n1 != rt->chip_num)
        result = 1;
    else if (n2 != rt->chip_num)
        result = 2;
    if (answered)
        for (int i = 0; i < chips; ++i)
            answered[i] = i < static_cast<int>(ok_first.size()) &&
                          i < static_cast<int>(ok_second.size()) &&
                          ok_first[static_cast<size_t>(i)] && ok_second[static_cast<size_t>(i)];
    return result;
}

namespace
{

// A chip whose sensor stops answering is named once, and once more when it
// answers again; the round's "can not read" event says only that one failed.
void report_sensor_changes(const backend_runtime *rt, const std::vector<chip_reading> &before,
                           const std::vector<chip_reading> &now)
{
    for (size_t i = 0; i < now.size(); ++i) {
        // A chip without an earlier reading is taken to have answered, so a sensor dead from the
        // start is warned about in the first round and a working one logs nothing.
        const bool was = i < before.size() ? before[i].answered : true;
        if (was && !now[i].answered)
            applog(LOG_LEVEL_WARNING,
                   "chain %d chip %zu: temperature sensor does not answer, left out of the "
                   "chain's temperature",
                   rt->device_id, i);
        else if (!was && now[i].answered)
            applog(LOG_LEVEL_NOTICE, "chain %d chip %zu: temperature sensor answers again",
                   rt->device_id, i);
    }
}

} // namespace

// Reads all chips, keeps the full list for the protection, compares the kept ones with the
// previous round, and publishes them last. Events are only OR-ed into the flag; acknowledging them
// is left to the observers.
void update_temperature(backend_runtime *rt)
{
    if (!valid_chain(rt))
        return;
    monitor_status before;
    read_status_from_monitor(&before, rt);
    monitor_tables &tables = monitor_state();
    const auto chain = static_cast<size_t>(rt->device_id);
    auto &answered = tables.temp_answered[chain];
    // A real copy, since `answered` refers to the table entry that is refilled below while the
    // comparison still needs last round's flags.
    const std::array<bool, MONITOR_MAX_CHIPS> answered_before = answered;

    // The whole chain is read; the records hold its first 16 chips.
    const int chips = chip_count(rt);
    const int kept = std::min(chips, MONITOR_MAX_CHIPS);
    std::vector<float> local(static_cast<size_t>(chips)), remote(local.size());
    auto ok = std::make_unique<bool[]>(local.size() + 1);
    const int rc = read_temperature(rt, local.data(), remote.data(), chips, ok.get());
    monitor_flag &flag = tables.flags[chain];
    if (rc != 0)
        flag.temperature.event |= EVENT_TEMP_READ_FAIL;

    std::vector<chip_reading> readings(local.size());
    for (size_t i = 0; i < readings.size(); ++i)
        readings[i] = {local[i], remote[i], ok[i]};
    // Before initialisation no chip is read, and every one of them would be logged as a failed
    // sensor.
    if (inited_chain(rt))
        report_sensor_changes(rt, tables.readings[chain], readings);
    // Stored only after the comparison above, which needs the old list. protect_temperature()
    // works from this list, so it sees chips beyond the 16 in the status record.
    tables.readings[chain] = readings;

    // Starting from the old record leaves entries past `kept` at their former values; temp_count
    // tells readers how many are current.
    monitor_status now = before;
    now.temp_count = kept;
    answered.fill(false);
    for (int i = 0; i < kept; ++i) {
        const auto k = static_cast<size_t>(i);
        now.temp_local[k] = local[k];
        now.temp_remote[k] = remote[k];
        answered[k] = ok[k];
    }

    // A chip whose reading did not arrive this time or last time says
    // nothing about a change (its 0 is no temperature).
    const int compared = std::min(before.temp_count, kept);
    // Local and remote are judged separately, and either one is enough. In the first round
    // temp_count is 0, so nothing is compared and no change is raised.
    if (std::fabs(mean_change(before.temp_local.data(), now.temp_local.data(),
                              answered_before.data(), answered.data(), compared)) >=
            TEMPERATURE_CHANGE ||
        std::fabs(mean_change(before.temp_remote.data(), now.temp_remote.data(),
                              answered_before.data(), answered.data(), compared)) >=
            TEMPERATURE_CHANGE)
        flag.temperature.event |= EVENT_TEMP_CHANGED;

    // Assigns the temperature fields one by one instead of writing `now` back whole, so the
    // record's other figures are not replaced by the copy taken before the slow sensor reads.
    monitor_status_update(rt->device_id, [&](monitor_status &st) {
        st.temp_count = now.temp_count;
        st.temp_local = now.temp_local;
        st.temp_remote = now.temp_remote;
        st.temp_answered = answered;
    });
}

void update_fan_speed(backend_runtime *rt)
{
    if (!valid_chain(rt))
        return;
    monitor_tables &tables = monitor_state();
    // The flag lives in the shared tables, so the fans are initialised once for all chains, on the
    // first round of whichever comes first.
    if (!tables.fan_inited) {
        fan_init();
        tables.fan_inited = true;
    }
    std::array<int, MONITOR_MAX_FANS> speeds{};
    int stored = 0;
    const int fans = fan_get_max_num();
    for (int i = 0; i < fans && stored < MONITOR_MAX_FANS; ++i) {
        const int speed = fan_get_realtime_speed(i);
        // Failed reads are skipped and the rest packed together: 3000, -1, 3100 is stored as 3000,
        // 3100 with a count of 2. A position in the array is therefore not a fan number.
        if (speed != -1)
            speeds[static_cast<size_t>(stored++)] = speed;
    }
    monitor_event &fan = tables.flags[static_cast<size_t>(rt->device_id)].fan;
    if (stored == 0)
        fan.event |= EVENT_FAN_READ_FAIL;
    // Called even when no fan could be read, then with an empty span. It may itself put the fans
    // at full duty.
    if (protect_fans(std::span<const int>(speeds.data(), static_cast<size_t>(stored))))
        fan.event |= EVENT_FAN_SLOW;
    monitor_status_update(rt->device_id, [&](monitor_status &st) {
        st.fan_count = stored;
        st.fan_speed = speeds;
    });
}

void update_hashrate(backend_runtime *rt)
{
    // The clock is read only here; update_hashrate_at() takes the time as an argument, so a caller
    // can choose it.
    update_hashrate_at(rt, std::chrono::steady_clock::now());
}

void update_hashrate_at(backend_runtime *rt, std::chrono::steady_clock::time_point now)
{
    if (!valid_chain(rt))
        return;
    const int chips = chip_count(rt);
    // The first cast makes the whole product floating point, which avoids integer overflow. With
    // core_num 100, 10 chips and freq 500 it is 100 * 10 * 1000000 * 500 = 5e11.
    const double theory = static_cast<double>(rt->core_num) * chips * 1000000.0 *
                          rt->freq.load(std::memory_order_relaxed);
    // Published before the checks below, so a chain without a rate history or without nonces still
    // has its theoretical rate.
    monitor_status_update(rt->device_id, [&](monitor_status &st) { st.rate_theory = theory; });
    if (rt->device_id >= MONITOR_RATE_CHAINS)
        return;

    rate_history &h = monitor_state().rates[static_cast<size_t>(rt->device_id)];
    const uint64_t nonces = rt->nonces_found.load(std::memory_order_relaxed);
    if (!h.started) {
        h.started = true;
        h.last_time = now;
    }
    // Until the first nonce the start time moves along, so idle time before it does not pull down
    // the first sample. No low-rate event is raised during this time either.
    if (nonces == 0) {
        h.last_time = now;
        return;
    }
    float rate_avg = 0;
    monitor_status st;
    read_status_from_monitor(&st, rt);
    // The running mean is kept only in the status record, so it is read back here to be continued.
    rate_avg = st.rate_avg;
    const double seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - h.last_time).count()) /
        1000.0;
    // A call that comes sooner adds no sample and leaves last_time alone, so the interval keeps
    // growing; the figures below are then published again from the old samples.
    if (seconds >= 5) {
        // Each nonce counts for 2 to the power of ticket_mask hashes. With ticket_mask 32, 20
        // nonces in 5 seconds give 4 * 4294967296, about 1.7e10 per second.
        const double sample = static_cast<double>(nonces - h.last_nonces) / seconds *
                              std::ldexp(1.0, rt->ticket_mask);
        h.last_time = now;
        h.last_nonces = nonces;
        h.newest = (h.newest + 1) % MONITOR_RATE_SAMPLES;
        h.samples[static_cast<size_t>(h.newest)] = static_cast<float>(sample);
        // Running mean without stored samples: after 3 samples averaging 100, a new one of 140
        // gives (140 + 3 * 100) / 4 = 110. `count` must still be the old number here, so it is
        // raised afterwards.
        rate_avg = static_cast<float>((sample + static_cast<double>(h.count) * rate_avg) /
                                      static_cast<double>(h.count + 1));
        ++h.count;
    }
    double sum = 0;
    // Walks backwards from the newest sample; adding the ring size before the modulo keeps the
    // index from going negative when the walk passes slot 0.
    for (int k = 0; k < MONITOR_RATE_2MIN; ++k)
        sum += h.samples[static_cast<size_t>((h.newest - k + MONITOR_RATE_SAMPLES) %
                                             MONITOR_RATE_SAMPLES)];

    int64_t errors = 0;
    for (int i = 0; i < chips && rt->chip_stats; ++i) {
        const chip_stat &c = rt->chip_stats[static_cast<size_t>(i)];
        for (const std::atomic<uint64_t> *counter :
             {&c.hw_errors, &c.diff_mismatch, &c.repeated, &c.crc_errors})
            errors += static_cast<uint32_t>(counter->load(std::memory_order_relaxed));
    }
    monitor_status_update(rt->device_id, [&](monitor_status &s) {
        s.rate_5s = h.samples[static_cast<size_t>(h.newest)];
        s.rate_2min = static_cast<float>(sum / MONITOR_RATE_2MIN);
        s.rate_avg = rate_avg;
        s.errors = static_cast<int>(errors);
    });
    // Judged by the lifetime mean, not the latest sample, so one poor interval weighs less the
    // longer the chain has run. With a theory of 5e11, a mean below 4.5e11 raises the event.
    if (rate_avg < LOW_RATE_RATIO * theory)
        monitor_state().flags[static_cast<size_t>(rt->device_id)].hashrate.event |=
            EVENT_HASHRATE_LOW;
}

std::string make_chip_text(const uint32_t *states, int chips, int *good_out,
                           uint64_t *events_out)
{
    constexpr size_t TEXT_MAX = 255;
    std::string text;
    int good = 0;
    uint64_t events = 0;
    for (int i = 0; i < chips && text.size() < TEXT_MAX; ++i) {
        // A state not listed below keeps this mark; it counts neither as good nor as an event.
        char c = '*';
        switch (states[i]) {
        case CHIP_STATUS_OK:
            c = 'o';
            ++good;
            break;
        case CHIP_STATUS_MISSING:
            c = '#';
            events |= EVENT_CHIP_DEAD;
            break;
        case CHIP_STATUS_SILENT:
            c = 'X';
            events |= EVENT_CHIP_NO_NONCE;
            break;
        case CHIP_STATUS_SLOW:
            c = 'x';
            events |= EVENT_CHIP_SLOW;
            break;
        default:
            break;
        }
        text += c;
        // The space follows chips 8, 16, 24 and so on, so the first group has nine marks and later
        // ones eight: ten good chips read "ooooooooo o". The length test keeps a space from
        // exceeding the limit.
        if (i != 0 && i % 8 == 0 && text.size() < TEXT_MAX)
            text += ' ';
    }
    if (good_out)
        *good_out = good;
    if (events_out)
        *events_out = events;
    return text;
}

void update_chip_status(backend_runtime *rt)
{
    if (!valid_chain(rt) || rt->device_id >= MONITOR_STATUS_CHAINS)
        return;
    monitor_tables &tables = monitor_state();
    // Done once, before any row is used, so a chip counts as missing until a test or query says
    // otherwise.
    if (!tables.chip_status_filled) {
        for (auto &row : tables.chip_status)
            row.fill(CHIP_STATUS_MISSING);
        tables.chip_status_filled = true;
    }
    const int freq = rt->freq.load(std::memory_order_relaxed);
    monitor_status_update(rt->device_id, [&](monitor_status &st) { st.freq = freq; });

    // The row has 256 entries; the status of chips past them is not kept.
    auto &row = tables.chip_status[static_cast<size_t>(rt->device_id)];
    const int chips = std::min(chip_count(rt), MONITOR_STATUS_CHIPS);
    monitor_flag &flag = tables.flags[static_cast<size_t>(rt->device_id)];
    // The calls below get no length, only a pointer, so the row is handed over directly only when
    // it has an entry for every chip; a longer chain goes through a buffer of its own size.
    if (chips == chip_count(rt)) {
        chip_speed_test(rt, row.data());
        // The query is optional and runs after the speed test on the same row, so it can replace
        // that result. A failure raises an event, but the text is still made from what the row
        // holds.
        if (rt->get_chip_status && rt->get_chip_status(rt, row.data()) != 0)
            flag.chip_status.event |= EVENT_CHIP_QUERY_FAIL;
    } else {
        std::vector<uint32_t> all(static_cast<size_t>(chip_count(rt)), CHIP_STATUS_MISSING);
        chip_speed_test(rt, all.data());
        if (rt->get_chip_status && rt->get_chip_status(rt, all.data()) != 0)
            flag.chip_status.event |= EVENT_CHIP_QUERY_FAIL;
        std::copy_n(all.begin(), chips, row.begin());
    }
    int good = 0;
    uint64_t events = 0;
    std::string text = make_chip_text(row.data(), chips, &good, &events);
    flag.chip_status.event |= events;
    monitor_status_update(rt->device_id, [&](monitor_status &st) {
        st.chip_text = text;
        st.good_chips = good;
    });
}

// The runtime must not be null. Without chip statistics the result is the header line alone.
std::string nonce_detail_text(const backend_runtime *rt)
{
    std::string text = monitor_text("device %d nonce test detail:\n", rt->device_id);
    for (int i = 0; i < chip_count(rt) && rt->chip_stats; ++i) {
        const chip_stat &c = rt->chip_stats[static_cast<size_t>(i)];
        for (const std::atomic<uint64_t> *counter :
             {&c.shares, &c.below_target, &c.hw_errors, &c.diff_mismatch, &c.repeated,
              &c.crc_errors})
            text += monitor_text(" %llu", static_cast<unsigned long long>(
                                             counter->load(std::memory_order_relaxed)));
        text += "||\n";
        // Stops formatting once the limit is reached, which spares the remaining chips of a long
        // chain; the cut below may then end the text in the middle of a line.
        if (text.size() >= NONCE_DETAIL_MAX)
            break;
    }
    if (text.size() > NONCE_DETAIL_MAX)
        text.resize(NONCE_DETAIL_MAX);
    return text;
}
