// A chain of chips on one line: the frames they take from the host, the
// register and address commands, work packets, and the replies they send.
#include <algorithm>

#include "common/general/byte_order.h"
#include "sim/board.h"
#include "sim/sim_crc.h"
#include "sim/wire.h"

namespace
{

constexpr int MADE_UP_BURST = 8; // answers one chip makes up per step at most

sim_ns after(sim_ns t, sim_ns period)
{
    return period == INT64_MAX || t > INT64_MAX - period ? INT64_MAX : t + period;
}

void record(sim_chain &chain, sim_ns t, bool from_host, const uint8_t *p, size_t n)
{
    if (chain.traffic.size() == SIM_TRAFFIC_KEEP)
        chain.traffic.pop_front();
    chain.traffic.push_back({t, from_host, std::vector<uint8_t>(p, p + n)});
}

bool alive(const sim_chip &chip)
{
    return chip.health != chip_health::dead;
}

// A chip at another speed than the host side sees only noise.
bool understands(const sim_board &board, const sim_chain &chain, const sim_chip &chip)
{
    return alive(chip) && !chain.in_reset && !chain.unpowered && chip.baud == board.host_baud;
}

sim_ns answer_period(const sim_chip &chip)
{
    if (chip.rate <= 0)
        return INT64_MAX;
    double period = static_cast<double>(NS_PER_SECOND) / chip.rate;
    if (chip.health == chip_health::slow)
        period *= SIM_SLOW_FACTOR;
    return period >= 9e18 ? INT64_MAX : static_cast<sim_ns>(period);
}

// Whether the chip's output buffer has room at t for n more bytes. The
// replies whose first byte the line has taken by then have left it. With
// timing off the line takes everything at once.
bool out_room(const sim_board &board, const sim_link &link, sim_chip &chip, size_t n, sim_ns t)
{
    if (board_byte_time(board) == 0)
        return true;
    while (!chip.out.empty() && chip.out.front().start <= t)
        chip.out.pop_front();
    size_t waiting = 0;
    for (const sim_chip_out &o : chip.out)
        waiting += o.bytes;
    if (waiting + n > SIM_CHIP_OUT_BYTES)
        return false;
    sim_ns start = link_line_start(link, t);
    if (start > t)
        chip.out.push_back({start, n});
    return true;
}

// Every reply of a chip leaves through here: the chip must still be heard
// at the host's speed, its output buffer must have room, and a corruption
// fault damages the checksum.
void emit(sim_board &board, sim_link &link, sim_chip &chip, std::vector<uint8_t> frame, sim_ns t)
{
    if (!understands(board, *link.chain, chip))
        return;
    if (!out_room(board, link, chip, frame.size(), t)) {
        ++chip.count.dropped;
        ++link.chain->count.line_dropped;
        return;
    }
    if (chip.corrupt != 0) {
        frame.back() ^= 0x01; // the low checksum bit of every reply format
        ++chip.count.corrupted;
        if (chip.corrupt > 0)
            --chip.corrupt;
    }
    record(*link.chain, t, false, frame.data(), frame.size());
    link_emit(board, link, frame, t);
}

void emit_reg_reply(sim_board &board, sim_link &link, sim_chip &chip, std::vector<uint8_t> frame,
                    sim_ns t)
{
    ++chip.count.reg_replies;
    ++link.chain->count.replies;
    emit(board, link, chip, std::move(frame), t);
}

void reply_chip_reg(sim_board &board, sim_link &link, sim_chip &chip, uint8_t reg, sim_ns t)
{
    if (reg == CHIP_REG_I2C && chip.sensor_broken)
        return;
    // Register 0 reads as the chip's address. Value bytes go least
    // significant first, so the host's reply value is the register value.
    std::vector<uint8_t> frame = {WIRE_CHIP_0, WIRE_CHIP_1, WIRE_CHIP_REPLY_L, 0,   0,
                                  0,           0,           chip.addr,         reg, 0};
    store_le32(&frame[3], chip_read_reg(chip, reg));
    frame[9] = sim_crc5(frame.data() + 2, WIRE_CHIP_REPLY_CRC_BITS);
    emit_reg_reply(board, link, chip, std::move(frame), t);
}

void reply_core_reg(sim_board &board, sim_link &link, sim_chip &chip, uint8_t core, uint8_t reg,
                    sim_ns t)
{
    auto it = chip.core_regs.find(static_cast<uint16_t>(core << 8 | reg));
    uint32_t value = it == chip.core_regs.end() ? 0 : it->second;
    std::vector<uint8_t> frame = {WIRE_CHIP_0, WIRE_CHIP_1, WIRE_CORE_REPLY_L,   core, 0, 0, 0, 0,
                                  chip.addr,   reg,         WIRE_CORE_REPLY_MARK};
    store_le32(&frame[4], value);
    frame[10] |= sim_crc5(frame.data() + 2, WIRE_CORE_REPLY_CRC_BITS);
    emit_reg_reply(board, link, chip, std::move(frame), t);
}

void write_core_reg(sim_chip &chip, uint8_t core, uint8_t reg, uint32_t value)
{
    for (int c = 0; c < SIM_CORES; ++c)
        if (core == WIRE_ALL_CORES || core == c)
            chip.core_regs[static_cast<uint16_t>(c << 8 | reg)] = value;
}

void run_command(sim_board &board, sim_link &link, const uint8_t *f, sim_ns t)
{
    sim_chain &chain = *link.chain;
    uint8_t length = f[3];
    if (sim_crc5(f + 2, (length - 1u) * 8u) != (f[length + 1] & WIRE_CRC5_MASK)) {
        ++chain.count.bad_crc;
        return;
    }
    ++chain.count.commands;
    uint8_t code = f[2] & WIRE_CMD_CODE_MASK;
    bool to_all = f[2] & WIRE_CMD_TO_ALL;
    sim_ns reply_at = t + board_byte_time(board);

    for (sim_chip &chip : chain.chips)
        if (alive(chip) && !understands(board, chain, chip))
            ++chip.count.not_understood;
    if (code == WIRE_SET_ADDR) {
        // The address goes to the first chip in chain order without one.
        for (sim_chip &chip : chain.chips) {
            if (understands(board, chain, chip) && !chip.has_addr) {
                chip.has_addr = true;
                chip.addr = f[4];
                ++chip.count.commands;
                break;
            }
        }
        return;
    }
    for (sim_chip &chip : chain.chips) {
        if (!understands(board, chain, chip))
            continue;
        // A chip without an address answers only commands to all chips.
        bool addressed = to_all || (chip.has_addr && chip.addr == f[4]);
        if (code == WIRE_INACTIVE) {
            chip.has_addr = false;
            chip.addr = 0;
        } else if (!addressed) {
            continue;
        } else if (code == WIRE_WRITE_CHIP) {
            chip_write_reg(board, chip, f[5], load_be32(f + 6));
        } else if (code == WIRE_READ_CHIP) {
            reply_chip_reg(board, link, chip, f[5], reply_at);
        } else if (code == WIRE_WRITE_CORE) {
            write_core_reg(chip, f[6], f[5], load_be32(f + 7));
        } else if (code == WIRE_READ_CORE) {
            uint8_t core = f[6];
            for (int c = 0; c < SIM_CORES; ++c) {
                bool enabled = chip.regs[CHIP_REG_CORES] >> c & 1;
                if (core == c || (core == WIRE_ALL_CORES && enabled))
                    reply_core_reg(board, link, chip, static_cast<uint8_t>(c), f[5], reply_at);
            }
        }
        ++chip.count.commands;
    }
}

void take_work(sim_board &board, sim_link &link, const uint8_t *f, size_t n, sim_ns t)
{
    sim_chain &chain = *link.chain;
    uint16_t sent = static_cast<uint16_t>(f[n - 2] << 8 | f[n - 1]);
    if (sim_crc16(f + 2, n - 4) != sent) {
        ++chain.count.bad_work_crc;
        return;
    }
    const sim_algo *algo = sim_algo_for_payload(f[3]);
    if (!algo) {
        ++chain.count.unknown_work;
        return;
    }
    ++chain.count.works;
    auto work = std::make_shared<sim_work>();
    work->algo = algo;
    work->slot = f[4];
    work->payload.assign(f + 5, f + 5 + f[3]);
    work->serial = ++chain.work_serial;
    for (sim_chip &chip : chain.chips) {
        if (!understands(board, chain, chip)) {
            if (alive(chip))
                ++chip.count.not_understood;
            continue;
        }
        // A chip's made-up answers keep their pace across new works: the
        // host replaces work far more often than a chip finds a solution.
        if (!chip.work)
            chip.next_answer = after(t, answer_period(chip));
        chip.work = work;
        chip.search_next = chip.search_origin;
        ++chip.count.works;
    }
    board.work_changed.notify_all();
}

// Length of the frame at the start of pending, 0 when it is not the start of
// a frame, SIZE_MAX when more bytes are needed to tell.
size_t frame_length(const std::vector<uint8_t> &p)
{
    if (p[0] != WIRE_HOST_0)
        return 0;
    if (p.size() < 2)
        return SIZE_MAX;
    if (p[1] != WIRE_HOST_1)
        return 0;
    if (p.size() < 4)
        return SIZE_MAX;
    uint8_t cmd = p[2];
    if (cmd == WIRE_WORK)
        return p[3] + WIRE_WORK_OVERHEAD;
    if (cmd == WIRE_PAGE)
        return WIRE_PAGE_BYTES;
    uint8_t code = cmd & WIRE_CMD_CODE_MASK;
    if ((cmd & WIRE_CMD_TYPE_MASK) == WIRE_CMD_TYPE && code < std::size(WIRE_CMD_LENGTH) &&
        p[3] == WIRE_CMD_LENGTH[code])
        return p[3] + 2u;
    return 0;
}

// may_repeat: a requested repeat applies to the chip's next real answer,
// not to a requested hardware error.
void send_answer(sim_board &board, sim_link &link, sim_chip &chip, const sim_answer &answer,
                 int claimed, sim_ns t, bool may_repeat = true)
{
    std::vector<uint8_t> frame;
    chip.work->algo->reply(chip.work->slot, chip.addr, answer, claimed, &frame);
    ++chip.count.answers;
    ++link.chain->count.answers;
    emit(board, link, chip, frame, t);
    if (may_repeat && chip.inject_repeat > 0) {
        --chip.inject_repeat;
        ++chip.count.repeats;
        emit(board, link, chip, std::move(frame), t);
    }
}

// A requested hardware error: an answer whose hash falls short of the depth
// the chip claims for it.
void send_bad_answer(sim_board &board, sim_link &link, sim_chip &chip, sim_ns t)
{
    const sim_work &work = *chip.work;
    sim_answer answer;
    do {
        uint32_t x = static_cast<uint32_t>(chip.rng()) & (SIM_SEARCH_SPACE - 1);
        work.algo->answer(work.payload.data(), chip.addr, x, chip.rng, &answer);
    } while (answer.depth >= SIM_SHARE_DEPTH);
    ++chip.count.hw_errors;
    send_answer(board, link, chip, answer, SIM_SHARE_DEPTH, t, false);
}

} // namespace

void chain_create(sim_board &board, sim_chain *chain, int link, int chips)
{
    chain->link = link;
    chain->chips.resize(static_cast<size_t>(chips));
    for (int i = 0; i < chips; ++i) {
        sim_chip &chip = chain->chips[static_cast<size_t>(i)];
        chip.position = i;
        chip.search_origin = search_origin(link);
        std::seed_seq seed{static_cast<uint32_t>(board.opt.seed),
                           static_cast<uint32_t>(board.opt.seed >> 32), static_cast<uint32_t>(link),
                           static_cast<uint32_t>(i)};
        chip.rng.seed(seed);
    }
    chain_power_up(board, *chain);
}

void chain_power_up(sim_board &board, sim_chain &chain)
{
    for (sim_chip &chip : chain.chips) {
        chip.has_addr = false;
        chip.addr = 0;
        chip.baud = board.opt.chip_baud;
        chip.regs.fill(0);
        chip.core_regs.clear();
        chip_soft_reset(chip);
        flash_power_up(chip);
    }
    chain_clear_pending(chain);
}

void chain_clear_pending(sim_chain &chain)
{
    chain.pending.clear();
    for (sim_chip &chip : chain.chips)
        chip.out.clear();
}

void chain_take_byte(sim_board &board, sim_link &link, uint8_t byte, sim_ns t)
{
    sim_chain &chain = *link.chain;
    if (chain.in_reset) {
        ++chain.count.reset_bytes;
        return;
    }
    std::vector<uint8_t> &p = chain.pending;
    p.push_back(byte);
    while (!p.empty()) {
        size_t n = frame_length(p);
        if (n == SIZE_MAX || (n != 0 && p.size() < n))
            return;
        if (n == 0) {
            ++chain.count.junk_bytes;
            p.erase(p.begin());
            continue;
        }
        record(chain, t, true, p.data(), n);
        if (p[2] == WIRE_WORK)
            take_work(board, link, p.data(), n, t);
        else if (p[2] == WIRE_PAGE) {
            ++chain.count.pages;
            for (sim_chip &chip : chain.chips)
                if (understands(board, chain, chip))
                    flash_take_page(board, chip, p.data());
        } else
            run_command(board, link, p.data(), t);
        p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

bool chip_mining(const sim_chain &chain, const sim_chip &chip)
{
    return chip.work && !chain.in_reset && !chain.unpowered && chip.regs[CHIP_REG_CORES] != 0 &&
           (chip.health == chip_health::ok || chip.health == chip_health::slow);
}

void chain_advance(sim_board &board, sim_link &link, sim_ns now)
{
    for (sim_chip &chip : link.chain->chips) {
        if (!chip_mining(*link.chain, chip))
            continue;
        if (chip.work->algo->genuine) {
            for (; chip.inject_hw > 0; --chip.inject_hw)
                send_bad_answer(board, link, chip, now);
            continue;
        }
        sim_ns period = answer_period(chip);
        for (int made = 0; chip.next_answer <= now && made < MADE_UP_BURST; ++made) {
            sim_answer answer;
            chip.work->algo->answer(chip.work->payload.data(), chip.addr, 0, chip.rng, &answer);
            send_answer(board, link, chip, answer, 0, chip.next_answer);
            chip.next_answer = after(chip.next_answer, period);
        }
        if (chip.next_answer <= now) // a backlog the host never read is not made up later
            chip.next_answer = after(now, period);
    }
}

void chip_found(sim_board &board, sim_link &link, sim_chip &chip, uint32_t x, sim_ns t)
{
    const sim_work &work = *chip.work;
    sim_answer answer;
    work.algo->answer(work.payload.data(), chip.addr, x, chip.rng, &answer);
    int claimed = answer.depth;
    if (chip.inject_mismatch > 0) {
        --chip.inject_mismatch;
        ++chip.count.mismatches;
        claimed = answer.depth < 127 ? answer.depth + 1 : answer.depth - 1;
    }
    send_answer(board, link, chip, answer, claimed, t);
}

void chip_set_rate(sim_chip &chip, double rate, sim_ns now)
{
    chip.rate = rate;
    chip.next_answer = after(now, answer_period(chip));
}
