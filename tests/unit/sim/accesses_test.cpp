// Register accesses counted by owner: a table of window words and the link or
// links each access counts for, on both board families, and the control
// command's reply.
#include <gtest/gtest.h>
#include <jansson.h>
#include <map>
#include <string>
#include <vector>

#include "common/general/json_ref.h"
#include "sim/board.h"
#include "sim/control.h"

namespace
{

constexpr int BOARD = -1;

struct owner_case {
    const char *what;
    bool q3;
    std::vector<int> slots;
    uint32_t word;
    bool shared; // a word several links share: counted as shares, not as a link's own
    std::map<int, double> shares; // link (BOARD: the board's) -> its part of one access
};

// One case a line, to be read as a table.
// clang-format off
const owner_case CASES[] = {
    {"plug mask", false, {0, 1, 2}, 2, false, {{BOARD, 1}}},
    {"fan tachometer", false, {0, 1, 2}, 1, false, {{BOARD, 1}}},
    {"I2C master", false, {0, 1, 2}, 12, false, {{BOARD, 1}}},
    {"PWM", true, {0}, 33, false, {{BOARD, 1}}},
    {"transmit control of link 0", false, {0, 1, 2}, 100, false, {{0, 1}}},
    {"transmit data of link 2", false, {0, 1, 2}, 105, false, {{2, 1}}},
    {"receive data of link 1", false, {0, 1, 2}, 135, false, {{1, 1}}},
    {"transmit control of link 3, no chain", false, {0, 1, 2}, 106, false, {{3, 1}}},
    {"free space 0-3, chains 0-2", false, {0, 1, 2}, 96, true, {{0, 1. / 3}, {1, 1. / 3}, {2, 1. / 3}}},
    {"receive counts of links 0 and 1", false, {0, 1, 2}, 124, true, {{0, 0.5}, {1, 0.5}}},
    {"receive counts of links 2 and 3, chain on 2", false, {0, 1, 2}, 125, true, {{2, 1}}},
    {"free space 4-7, no chain", false, {0, 1, 2}, 97, true, {{4, .25}, {5, .25}, {6, .25}, {7, .25}}},
    {"free space 8-11 on Q5: only 8, 9 exist", false, {0}, 98, true, {{8, 0.5}, {9, 0.5}}},
    {"receive counts of links 10 and 11 on Q3", true, {10}, 129, true, {{10, 1}}},
    {"transmit control of link 10 on Q3", true, {10}, 152, false, {{10, 1}}},
};
// clang-format on

std::unique_ptr<sim_board> make_board(bool q3, std::vector<int> slots)
{
    sim_options opt;
    opt.q3 = q3;
    opt.slots = std::move(slots);
    opt.chips = 1;
    opt.timing = false;
    return board_create(opt);
}

} // namespace

TEST(BusAccesses, EachWordCountsForItsOwners)
{
    for (const owner_case &c : CASES) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<sim_board> board = make_board(c.q3, c.slots);
        board_read(*board, c.word);
        board_read(*board, c.word);
        board_write(*board, c.word, 0);

        const sim_bus_accesses counts = bus_accesses(*board);
        auto share_of = [&](int link) {
            auto it = c.shares.find(link);
            return it == c.shares.end() ? 0.0 : it->second;
        };
        auto expect = [](const sim_access_count &got, double share, const char *part) {
            EXPECT_DOUBLE_EQ(got.reads, 2 * share) << part;
            EXPECT_DOUBLE_EQ(got.writes, share) << part;
        };
        expect(counts.board, share_of(BOARD), "board");
        for (int link = 0; link < SIM_LINKS; ++link) {
            SCOPED_TRACE("link " + std::to_string(link));
            const auto i = static_cast<size_t>(link);
            expect(counts.own[i], c.shared ? 0 : share_of(link), "own");
            expect(counts.shared[i], c.shared ? share_of(link) : 0, "shared");
        }
    }
}

TEST(BusAccesses, ReplyListsChainsAndLinksWithAccesses)
{
    std::unique_ptr<sim_board> board = make_board(false, {0, 1});
    board_read(*board, 2);   // plug
    board_read(*board, 124); // receive counts of links 0 and 1
    board_read(*board, 124);
    board_write(*board, 101, 0x55AA0000); // transmit data of link 0
    board_read(*board, 106);              // transmit control of link 3, no chain

    EXPECT_EQ(
        sim_control_exec(*board, "accesses"),
        R"({"ok":true,"board":{"reads":1,"writes":0},"links":[)"
        R"({"link":0,"chain":true,"reads":0,"writes":1,"shared_reads":1.0,"shared_writes":0.0},)"
        R"({"link":1,"chain":true,"reads":0,"writes":0,"shared_reads":1.0,"shared_writes":0.0},)"
        R"({"link":3,"chain":false,"reads":1,"writes":0,"shared_reads":0.0,"shared_writes":0.0}]})");

    // The totals of the status reply are the sums of the parts.
    json_error_t error;
    json_ref status(json_loads(sim_control_exec(*board, "status").c_str(), 0, &error));
    ASSERT_TRUE(status);
    EXPECT_EQ(json_integer_value(json_object_get(status.get(), "bus_reads")), 4);
    EXPECT_EQ(json_integer_value(json_object_get(status.get(), "bus_writes")), 1);
}
