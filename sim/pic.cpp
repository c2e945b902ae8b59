// The PIC16F1704 controllers: their request frames, replies, loader and
// application states, the DC-DC converter that powers the board's chips,
// and the heart-beat watchdog.
#include "sim/pic.h"

#include <algorithm>

#include "sim/board.h"
#include "sim/sim_log.h"

namespace
{

// Emulates the controllers byte by byte. pic_take_byte gathers a request, run_request checks its
// sum and size, execute changes the controller's state and builds the reply, and pic_give_byte
// hands that out one byte per read. Converter changes go through set_dc_dc, which carries them
// over to the chain on the same link. pics_advance must be called as time passes, since it is what
// notices a missing heart beat.
constexpr size_t MAX_DATA = 16;
// The length byte counts itself, the code, the data and the two sum bytes, so a request without
// data has length 4 and the longest has 20.
constexpr uint8_t MIN_LEN = 4;

// The numeric order matters: loader_only compares codes against READ_POINTER.
enum : uint8_t {
    SET_POINTER = 0x01,
    SEND_DATA = 0x02,
    READ_DATA = 0x03,
    ERASE = 0x04,
    WRITE_FLASH = 0x05,
    JUMP = 0x06,
    RESET = 0x07,
    READ_POINTER = 0x08,
    SET_VOLTAGE = 0x10,
    WRITE_HASH_ID = 0x12,
    READ_HASH_ID = 0x13,
    DC_DC = 0x15,
    HEART_BEAT = 0x16,
    VERSION = 0x17,
    GET_VOLTAGE = 0x18,
    WRITE_OFFSETS = 0x22,
    READ_OFFSETS = 0x23,
    SAVE_FREQ = 0x24,
    GET_FREQ = 0x25,
};

constexpr size_t ROW_WORDS = 32;  // an erase clears one row
constexpr size_t LATCH_WORDS = 8; // a write commits the 16 staged bytes

uint16_t sum16(const uint8_t *p, size_t n)
{
    uint16_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s = static_cast<uint16_t>(s + p[i]);
    return s;
}

// An acknowledgement is just two bytes, without the length and sum that data_reply adds.
std::vector<uint8_t> ack(uint8_t code, bool ok)
{
    return {code, static_cast<uint8_t>(ok ? 0x01 : 0x00)};
}

// length, code, data, 16-bit sum of the bytes before it.
std::vector<uint8_t> data_reply(uint8_t code, const std::vector<uint8_t> &data)
{
    // For VERSION with a version byte of 0x10, n is 1 and the reply is 05 17 10 00 2C, where 0x2C
    // is 05 + 17 + 10.
    const size_t n = data.size();
    std::vector<uint8_t> r(n + 4);
    r[0] = static_cast<uint8_t>(n + 4);
    r[1] = code;
    std::copy(data.begin(), data.end(), r.begin() + 2);
    const uint16_t s = sum16(r.data(), n + 2);
    r[n + 2] = static_cast<uint8_t>(s >> 8);
    r[n + 3] = static_cast<uint8_t>(s);
    return r;
}

// The converter state is recorded even when the link has no chain. chain_power_up runs only for a
// chain that was unpowered, so switching on twice does not power the chips up again.
void set_dc_dc(sim_board &board, sim_pic &pic, bool on)
{
    pic.dc_dc = on;
    sim_chain *chain = board.links[static_cast<size_t>(pic.link)].chain.get();
    if (!chain)
        return;
    if (!on) {
        chain->unpowered = true;
    } else if (chain->unpowered) {
        chain_power_up(board, *chain);
        chain->unpowered = false;
    }
    board.work_changed.notify_all();
}

// Bytes of data each command takes; -1 for an unknown code.
int data_size(uint8_t code)
{
    // run_request refuses a request whose data size differs from this, which lets execute read its
    // data without checking lengths. A new command needs an entry here as well as a case in
    // execute.
    switch (code) {
    case SET_POINTER:
    case SAVE_FREQ:
        return 2;
    case SEND_DATA:
        return 16;
    case SET_VOLTAGE:
    case DC_DC:
        return 1;
    case WRITE_HASH_ID:
        return 12;
    case WRITE_OFFSETS:
        return 8;
    case READ_DATA:
    case ERASE:
    case WRITE_FLASH:
    case JUMP:
    case RESET:
    case READ_POINTER:
    case READ_HASH_ID:
    case HEART_BEAT:
    case VERSION:
    case GET_VOLTAGE:
    case READ_OFFSETS:
    case GET_FREQ:
        return 0;
    default:
        return -1;
    }
}

// Commands of the loader (flash programming) and of the application.
bool loader_only(uint8_t code)
{
    return code <= READ_POINTER && code != RESET && code != JUMP;
}

std::vector<uint8_t> execute(sim_board &board, sim_pic &pic, uint8_t code, const uint8_t *d,
                             sim_ns t)
{
    // Refuses a command that belongs to the other mode: SET_VOLTAGE in the loader gives false ==
    // false and gets a failed ack. RESET, JUMP and VERSION work in both modes. A heart beat in the
    // loader is answered with 0x00 in place of 0x01 and does not arm the watchdog.
    if (code != RESET && code != JUMP && code != VERSION && loader_only(code) == pic.app)
        return code == HEART_BEAT ? data_reply(code, {0x00, pic.version}) : ack(code, false);
    const size_t at = pic.flash_ptr;
    switch (code) {
    case SET_POINTER:
        // The pointer is stored even when it lies past the program; the ack then reports failure,
        // and the flash commands stay within bounds through their own checks.
        pic.flash_ptr = static_cast<uint16_t>(d[0] << 8 | d[1]);
        return ack(code, pic.flash_ptr < pic.program.size());
    case SEND_DATA:
        std::copy_n(d, MAX_DATA, pic.staged.begin());
        return ack(code, true);
    case READ_DATA: {
        std::vector<uint8_t> data;
        for (size_t i = 0; i < LATCH_WORDS; ++i) {
            // Words past the end read as 0x3FFF, the value ERASE leaves. Reading does not move the
            // pointer, unlike ERASE and WRITE_FLASH.
            const uint16_t w = at + i < pic.program.size() ? pic.program[at + i] : 0x3FFF;
            data.push_back(static_cast<uint8_t>(w >> 8));
            data.push_back(static_cast<uint8_t>(w));
        }
        return data_reply(code, data);
    }
    case ERASE:
        for (size_t i = 0; i < ROW_WORDS && at + i < pic.program.size(); ++i)
            pic.program[at + i] = 0x3FFF;
        // The pointer moves a full row on, so a host that wants to write the row it just erased
        // must set the pointer back first.
        pic.flash_ptr = static_cast<uint16_t>(at + ROW_WORDS);
        return ack(code, true);
    case WRITE_FLASH:
        // Each word comes from two staged bytes, high byte first: 0x12 0x34 becomes 0x1234. The
        // staged bytes stay, so a second write without SEND_DATA stores them again in the next 8
        // words.
        for (size_t i = 0; i < LATCH_WORDS && at + i < pic.program.size(); ++i)
            pic.program[at + i] =
                static_cast<uint16_t>(pic.staged[2 * i] << 8 | pic.staged[2 * i + 1]);
        pic.flash_ptr = static_cast<uint16_t>(at + LATCH_WORDS);
        return ack(code, true);
    case READ_POINTER:
        return data_reply(
            code, {static_cast<uint8_t>(pic.flash_ptr >> 8), static_cast<uint8_t>(pic.flash_ptr)});
    case JUMP:
        pic.app = true;
        return ack(code, true);
    case RESET:
        // Only the mode, the watchdog and the converter change; voltage, hash id, offsets,
        // frequency and flash contents survive.
        pic.app = false;
        pic.watchdog_armed = false;
        set_dc_dc(board, pic, false);
        return ack(code, true);
    case SET_VOLTAGE:
        pic.voltage = d[0];
        return ack(code, true);
    case WRITE_HASH_ID:
        std::copy_n(d, pic.hash_id.size(), pic.hash_id.begin());
        return ack(code, true);
    case READ_HASH_ID:
        return data_reply(code, {pic.hash_id.begin(), pic.hash_id.end()});
    case DC_DC:
        // Bit 0 alone decides, so 0x02 switches the converter off.
        set_dc_dc(board, pic, d[0] & 1);
        return ack(code, true);
    case HEART_BEAT:
        ++pic.count.beats;
        pic.last_beat = t;
        // The watchdog is armed by the first heart beat in the application, so a board powered
        // without one is not timed.
        pic.watchdog_armed = true;
        return data_reply(code, {0x01, pic.version});
    case VERSION:
        return data_reply(code, {pic.version});
    case GET_VOLTAGE:
        return data_reply(code, {pic.voltage});
    case WRITE_OFFSETS:
        std::copy_n(d, pic.temp_offsets.size(), pic.temp_offsets.begin());
        return ack(code, true);
    case READ_OFFSETS:
        return data_reply(code, {pic.temp_offsets.begin(), pic.temp_offsets.end()});
    case SAVE_FREQ:
        pic.freq = static_cast<uint16_t>(d[0] << 8 | d[1]);
        return ack(code, true);
    case GET_FREQ:
        return data_reply(code,
                          {static_cast<uint8_t>(pic.freq >> 8), static_cast<uint8_t>(pic.freq)});
    default:
        return ack(code, false);
    }
}

// Needs a complete frame of 6 to 22 bytes, which pic_take_byte ensures; the subtractions from n
// depend on it.
void run_request(sim_board &board, sim_pic &pic, sim_ns t)
{
    const std::vector<uint8_t> &r = pic.request;
    const size_t n = r.size();
    const uint16_t sent = static_cast<uint16_t>(r[n - 2] << 8 | r[n - 1]);
    const uint8_t code = r[3];
    const int expected = data_size(code);
    // The old reply goes before the check, so after a bad frame the host cannot read the previous
    // answer by mistake.
    pic.reply.clear();
    pic.reply_pos = 0;
    // The sum skips the 55 AA start and the sum itself. For VERSION, 55 AA 04 17 00 1B, n is 6,
    // the two bytes 04 + 17 give 0x1B, and n - 6 leaves no data, as data_size expects.
    if (sum16(r.data() + 2, n - 4) != sent || expected < 0 ||
        static_cast<size_t>(expected) != n - 6) {
        ++pic.count.bad_frames;
        return; // no reply: the reads that follow see an idle bus
    }
    ++pic.count.frames;
    pic.reply = execute(board, pic, code, r.data() + 4, t);
}

const char *state_name(sim_pic_state s)
{
    // Indexed by the enum value, so the names must keep the order of sim_pic_state.
    static const char *const names[] = {"ok", "silent", "dead"};
    return names[static_cast<int>(s)];
}

} // namespace

void pic_take_byte(sim_board &board, sim_pic &pic, uint8_t byte, sim_ns t)
{
    if (pic.state != sim_pic_state::ok)
        return;
    std::vector<uint8_t> &r = pic.request;
    // Between frames, bytes are skipped until 0x55 appears.
    if (r.empty() && byte != 0x55)
        return;
    r.push_back(byte);
    if (r.size() == 2 && byte != 0xAA) {
        r.clear();
        return;
    }
    if (r.size() < 3)
        return;
    const uint8_t len = r[2];
    // Checked as soon as the length arrives: a shorter one has no room for code and sum, and a
    // longer one would exceed the largest data block.
    if (len < MIN_LEN || len > MIN_LEN + MAX_DATA) {
        ++pic.count.bad_frames;
        r.clear();
        return;
    }
    // The length leaves out the two start bytes, so a frame of length 4 runs on its sixth byte.
    if (r.size() == static_cast<size_t>(len) + 2) {
        run_request(board, pic, t);
        r.clear();
    }
}

// Past the end of the reply the host reads 0xFF, the same as from an address where no device
// answers.
uint8_t pic_give_byte(sim_pic &pic)
{
    if (pic.state != sim_pic_state::ok || pic.reply_pos >= pic.reply.size())
        return 0xFF;
    return pic.reply[pic.reply_pos++];
}

// The chains must already be on their links, since a link without one gets no controller. The
// controller's index equals the link's, which pic_of_link relies on.
void pics_install(sim_board &board)
{
    for (sim_link &link : board.links) {
        if (!link.chain || link.index >= SIM_PIC_BOARDS)
            continue;
        sim_pic &pic = board.pic_bus.pics[static_cast<size_t>(link.index)];
        pic.present = true;
        pic.link = link.index;
    }
    i2c_master_install(board);
}

void pics_advance(sim_board &board, sim_ns now)
{
    for (sim_pic &pic : board.pic_bus.pics) {
        if (!pic.present || !pic.watchdog_armed || !pic.dc_dc ||
            now - pic.last_beat <= pic.watchdog_ns)
            continue;
        // Disarming makes a trip count and log once; the next accepted heart beat arms the
        // watchdog again. The controller stays in application mode.
        pic.watchdog_armed = false;
        ++pic.count.watchdog_trips;
        sim_log("PIC of board %d: no heart beat for %lld ms, board powered down", pic.link,
                static_cast<long long>((now - pic.last_beat) / 1000000));
        set_dc_dc(board, pic, false);
    }
}

sim_pic *pic_of_link(sim_board &board, int link)
{
    if (link < 0 || link >= SIM_PIC_BOARDS ||
        !board.pic_bus.pics[static_cast<size_t>(link)].present)
        return nullptr;
    return &board.pic_bus.pics[static_cast<size_t>(link)];
}

// An unknown name returns false and changes nothing. "silent" leaves the converter on, but heart
// beats are then ignored, so an armed watchdog eventually cuts the power.
bool pic_set_state(sim_board &board, sim_pic &pic, const std::string &state)
{
    if (state == "ok")
        pic.state = sim_pic_state::ok;
    else if (state == "silent")
        pic.state = sim_pic_state::silent;
    else if (state == "dead")
        pic.state = sim_pic_state::dead;
    else
        return false;
    // Drops a half-received request and an unread reply, so a controller set back to "ok" starts
    // with a fresh frame.
    pic.request.clear();
    pic.reply.clear();
    // A dead controller no longer holds its converter on.
    if (pic.state == sim_pic_state::dead)
        set_dc_dc(board, pic, false);
    return true;
}

// Returns a new object that the caller must release; the _new setters take over the values they
// are given.
json_t *pic_json(const sim_pic &pic)
{
    json_t *o = json_object();
    json_object_set_new(o, "link", json_integer(pic.link));
    json_object_set_new(o, "address", json_integer(SIM_PIC_FIRST_ADDRESS + pic.link));
    json_object_set_new(o, "state", json_string(state_name(pic.state)));
    json_object_set_new(o, "mode", json_string(pic.app ? "app" : "loader"));
    json_object_set_new(o, "dc_dc", json_boolean(pic.dc_dc));
    json_object_set_new(o, "watchdog", json_boolean(pic.watchdog_armed));
    json_object_set_new(o, "beats", json_integer(static_cast<json_int_t>(pic.count.beats)));
    json_object_set_new(o, "frames", json_integer(static_cast<json_int_t>(pic.count.frames)));
    json_object_set_new(o, "bad_frames",
                        json_integer(static_cast<json_int_t>(pic.count.bad_frames)));
    json_object_set_new(o, "watchdog_trips",
                        json_integer(static_cast<json_int_t>(pic.count.watchdog_trips)));
    json_object_set_new(o, "voltage", json_integer(pic.voltage));
    json_object_set_new(o, "freq", json_integer(pic.freq));
    return o;
}
