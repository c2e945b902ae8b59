// The emulator's frame timeline: one JSON line per work packet sent, per nonce
// reply completed and per reply the host has read out.
#include "sim/events.h"

#include <chrono>
#include <jansson.h>

#include "common/general/hex_text.h"
#include "common/general/json_ref.h"
#include "sim/board.h"
#include "sim/wire.h"

namespace
{

// A nonce reply of any algorithm: the nonce bytes it carries, or empty.
std::string nonce_of(const std::vector<uint8_t> &frame)
{
    // Ten bytes cover the vbk mark at index 9; the longer nonces end at index 10, so they need the
    // eleven checked below.
    if (frame.size() < 10 || frame[0] != WIRE_CHIP_0 || frame[1] != WIRE_CHIP_1)
        return {};
    uint8_t length = frame[2];
    if (frame.size() >= 11 &&
        (length == WIRE_NONCE_L_GRIN29 || length == WIRE_NONCE_L_AE || length == WIRE_NONCE_L_BEAM))
        return hex_text({&frame[3], 8});
    // A reply of this length without the mark bit yields no nonce, so callers treat it as an
    // ordinary reply.
    if (length == WIRE_NONCE_L_VBK && (frame[9] & WIRE_NONCE_MARK))
        return hex_text({&frame[3], 4});
    return {};
}

void write_event(sim_board &board, const char *event, int link, double t,
                 std::initializer_list<std::pair<const char *, std::string>> fields)
{
    FILE *f = board.events.file.get();
    if (!f)
        return;
    json_ref o(json_object());
    json_object_set_new(o.get(), "t", json_real(t));
    json_object_set_new(o.get(), "event", json_string(event));
    json_object_set_new(o.get(), "link", json_integer(link));
    for (const auto &[name, value] : fields)
        json_object_set_new(o.get(), name, json_string(value.c_str()));
    if (char *text = json_dumps(o.get(), JSON_COMPACT)) {
        fprintf(f, "%s\n", text);
        // Flushing after each line lets someone following the file see an event as soon as it is
        // written.
        fflush(f);
        free(text);
    }
}

// Turns board time in nanoseconds into wall-clock seconds: with wall_epoch 1000, t = 1500000000
// gives 1001.5.
double wall_at(const sim_board &board, sim_ns t)
{
    return board.events.wall_epoch + static_cast<double>(t) / 1e9;
}

} // namespace

bool events_open(sim_events &events, const std::string &path, std::string *error)
{
    // Append mode keeps the lines of earlier runs. On failure the pointer stays null, which the
    // functions below take as events being off.
    events.file.reset(fopen(path.c_str(), "a"));
    if (!events.file) {
        *error = "cannot open the events file " + path;
        return false;
    }
    return true;
}

void events_tx(sim_board &board, const sim_link &link, const std::vector<uint8_t> &bytes)
{
    // Work packets only: 55 AA 20, payload length, work slot, payload.
    if (!board.events.file || bytes.size() < 5 || bytes[0] != WIRE_HOST_0 ||
        bytes[1] != WIRE_HOST_1 || bytes[2] != WIRE_WORK)
        return;
    // At most 16 payload bytes are logged: a 12-byte packet gives 7, a 40-byte one 16.
    size_t head = std::min<size_t>(16, bytes.size() - 5);
    write_event(board, "work", link.index, wall_at(board, board_now(board)),
                {{"slot", std::to_string(bytes[4])}, {"head", hex_text({&bytes[5], head})}});
}

void events_reply(sim_board &board, sim_link &link, const std::vector<uint8_t> &frame,
                  sim_ns arrival)
{
    if (!board.events.file)
        return;
    // Counted before the nonce check, because replies without a nonce also take up offsets in the
    // stream. The sum is then this frame's end offset, stored in pending below.
    link.frames.arrived += frame.size();
    std::string nonce = nonce_of(frame);
    if (nonce.empty())
        return;
    // Stamped with the arrival time passed in, not the current board time.
    write_event(board, "reply", link.index, wall_at(board, arrival), {{"nonce", nonce}});
    link.frames.pending.emplace_back(link.frames.arrived, frame);
}

void events_dropped(sim_board &board, sim_link &link)
{
    if (!board.events.file)
        return;
    sim_link_frames &f = link.frames;
    if (!f.losing)
        write_event(board, "lost", link.index, wall_at(board, board_now(board)), {});
    f.losing = true;
    const uint64_t lost = f.read + link.rx_fifo.size() + 1; // offset the byte would have had
    --f.arrived;
    // Walks back from the newest frame, moving each end beyond the lost byte down by one. With
    // read 10 and 20 bytes in the FIFO, lost is 31: an end of 42 becomes 41, and a frame ending at
    // 31 is erased.
    size_t i = f.pending.size();
    while (i > 0 && f.pending[i - 1].first > lost)
        --f.pending[--i].first;
    if (i > 0 && f.pending[i - 1].first == lost)
        f.pending.erase(f.pending.begin() + static_cast<std::ptrdiff_t>(i - 1));
}

void events_arrived(sim_link &link)
{
    link.frames.losing = false;
}

void events_read(sim_board &board, sim_link &link, size_t n)
{
    if (!board.events.file)
        return;
    link.frames.read += n;
    double now = wall_at(board, board_now(board));
    // End offsets ascend, so the loop can stop at the first frame not fully read. One read may
    // finish several: with ends 11, 22 and 33, reading 22 bytes from the start reports two.
    while (!link.frames.pending.empty() && link.frames.pending.front().first <= link.frames.read) {
        write_event(board, "read", link.index, now,
                    {{"nonce", nonce_of(link.frames.pending.front().second)}});
        link.frames.pending.pop_front();
    }
}
