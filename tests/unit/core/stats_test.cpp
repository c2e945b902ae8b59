// Tests of share accounting: accepted and rejected shares with their
// difficulty, the reject-reason history, concurrent counting and zeroing.
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/stats.h"
#include "core_fixture.h"

namespace
{

// Reports shares for a single pool and checks that the pool's own counters and the global totals
// move together. Rejections also pass through the reason history, a string map whose values are
// the raw bytes of an int, with a separate counter for the number of different reasons. All of
// this is global, so the fixture clears it before adding the pool. The hashrate and map tests at
// the end work on local values only.
class StatsTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        zero_stats();
        // The map and its counter must be cleared together, since the counter stands for the
        // number of keys in the map.
        strmap_clear(reject_reason_map);
        reject_reason_counter = 0;
        p = add_pool();
    }
    // Not owned here: the record belongs to the global pool table.
    pool *p = nullptr;
};

TEST_F(StatsTest, AcceptedShareCreditsItsDifficulty)
{
    // The credit is taken from this field of the pool, not from an argument, so it is set before
    // the result is reported.
    p->share_difficulty = 8;
    EXPECT_EQ(share_result(1, nullptr, nullptr, p), 1);
    EXPECT_EQ(p->accepted, 1u);
    EXPECT_EQ(total_accepted, 1u);
    EXPECT_EQ(p->diff_accepted, 8);
    EXPECT_EQ(total_diff_accepted, 8);
    EXPECT_EQ(p->last_share_diff, 8);
    EXPECT_GT(p->last_share_time, 0);
    EXPECT_EQ(p->rejected, 0u);
}

TEST_F(StatsTest, RejectionsAreCountedByReason)
{
    p->share_difficulty = 2;
    testing::internal::CaptureStdout();
    share_result(0, nullptr, "stale", p);
    share_result(0, nullptr, "low difficulty", p);
    share_result(0, nullptr, "stale", p);
    // A missing reason is counted under the text NULL, as a reason of its own.
    share_result(0, nullptr, nullptr, p);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, testing::HasSubstr("reject reason: stale"));
    EXPECT_THAT(log, testing::HasSubstr("reject reason: NULL"));
    EXPECT_EQ(p->rejected, 4u);
    // Four rejections at difficulty 2 make 8, while the reason counter stands at 3 because stale
    // came twice.
    EXPECT_EQ(total_diff_rejected, 8);
    EXPECT_EQ(reject_reason_counter, 3);

    testing::internal::CaptureStdout();
    reject_reason_history_dump();
    std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_THAT(dump, testing::StartsWith("--------reject_reason_history_dump:-------\n"));
    EXPECT_THAT(dump, testing::HasSubstr("stale happened 2 times\n"));
    EXPECT_THAT(dump, testing::HasSubstr("low difficulty happened 1 times\n"));
    EXPECT_THAT(dump, testing::HasSubstr("NULL happened 1 times\n"));
    EXPECT_THAT(dump, testing::EndsWith("---------------------end------------------\n"));
}

TEST_F(StatsTest, HistoryStopsCountingAfterTwentyReasons)
{
    opt_log_level = LOG_LEVEL_DEBUG;
    for (int i = 0; i < REJECT_REASONS_MAX; i++)
        reject_reason_history_update(("reason " + std::to_string(i)).c_str());
    testing::internal::CaptureStdout();
    reject_reason_history_update("reason 20");
    // Once the table is full even a known reason is no longer counted, so reason 0 keeps its count
    // of 1.
    reject_reason_history_update("reason 0");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reject_reason_counter, REJECT_REASONS_MAX);
    EXPECT_EQ(strmap_get(reject_reason_map, "reason 20"), nullptr);
    int count;
    // The value is a byte vector, so the int is copied out and not read through a cast pointer.
    memcpy(&count, strmap_get(reject_reason_map, "reason 0")->data(), sizeof count);
    EXPECT_EQ(count, 1);
    size_t first = log.find("only support 20 reject reasons");
    ASSERT_NE(first, std::string::npos);
    // A second match shows that both calls logged the limit, the one with the new reason and the
    // one with the known reason.
    EXPECT_NE(log.find("only support 20 reject reasons", first + 1), std::string::npos);
}

// A pool switch can leave the old pool's stratum thread handling one last
// reply while the new pool's thread handles its own, so two rejections may
// be counted at once: none of them may be lost (or corrupt the map).
TEST_F(StatsTest, ConcurrentRejectionsAreAllCounted)
{
    // Must be even: each thread uses each reason for half its rounds, so two threads add 25000
    // twice, or 50000, to each.
    constexpr int per_thread = 50000;
    // One reason exists beforehand and the other does not, so the threads meet both while updating
    // an entry and while inserting one.
    reject_reason_history_update("stale");
    std::atomic<int> ready{0};
    auto reject = [&ready] {
        ready++;
        // Both threads wait here until the other has started, so that their loops overlap.
        while (ready.load() < 2)
            std::this_thread::yield();
        for (int i = 0; i < per_thread; i++)
            reject_reason_history_update(i % 2 ? "stale" : "low difficulty");
    };
    std::thread a(reject), b(reject);
    a.join();
    b.join();
    int stale = 0, low = 0;
    memcpy(&stale, strmap_get(reject_reason_map, "stale")->data(), sizeof stale);
    memcpy(&low, strmap_get(reject_reason_map, "low difficulty")->data(), sizeof low);
    // The extra one is the entry made before the threads started.
    EXPECT_EQ(stale, 1 + per_thread);
    EXPECT_EQ(low, per_thread);
    EXPECT_EQ(reject_reason_counter, 2);
}

TEST_F(StatsTest, ZeroStatsClearsCountersButNotElapsedTimeToZero)
{
    p->share_difficulty = 3;
    share_result(1, nullptr, nullptr, p);
    total_stale = 4;
    p->stale_shares = 2;
    best_diff = 99;
    total_secs = 500;
    zero_stats();
    EXPECT_EQ(total_accepted, 0u);
    EXPECT_EQ(total_stale, 0u);
    EXPECT_EQ(p->accepted, 0u);
    EXPECT_EQ(p->stale_shares, 0);
    EXPECT_EQ(p->last_share_time, 0);
    EXPECT_EQ(best_diff, 0u);
    EXPECT_EQ(best_share, "0");
    // Elapsed time restarts at one second, not zero, so a rate divided by it stays finite.
    EXPECT_EQ(total_secs, 1.0);
    EXPECT_EQ(new_total_secs, 1.0);
    EXPECT_GT(total_tv_start_sys, 0);
}

TEST_F(StatsTest, TimePoints)
{
    setStartTimePoint();
    // The end is put one second after the start, so the span is never zero at this point.
    EXPECT_EQ(total_tv_end_sys, total_tv_start_sys + 1);
    setMinertimePoint();
    // Both times count whole seconds and may be equal after the second call.
    EXPECT_GE(total_tv_end_sys, total_tv_start_sys);
}

TEST(FormatHashrate, Table)
{
    // A prefix changes only when the number would reach 10000: 9.99e9 still prints as 9990.00
    // MH/s, while 1.5e10 would be 15000 M and becomes 15.00 G.
    struct {
        double rate;
        const char *unit;
        const char *text;
    } table[] = {
        {0, "H", "0.00 H/s"},
        {9999.5, "H", "9999.50 H/s"},
        {10000, "H", "10.00 KH/s"},
        {1.2345e8, "H", "123.45 MH/s"},
        {9.99e9, "H", "9990.00 MH/s"},
        {1.5e10, "Sol", "15.00 GSol/s"},
        {2.5e13, "Sol", "25.00 TSol/s"},
    };
    for (auto &row : table)
        EXPECT_EQ(format_hashrate(row.unit, row.rate), row.text);
}

TEST(StrMap, GrowsAndKeepsEveryEntry)
{
    strmap m;
    for (int i = 0; i < 100; i++) {
        // This byte is gone after each round, yet the values are read back later, so the map has
        // to hold its own copy.
        uint8_t v = static_cast<uint8_t>(i);
        ASSERT_EQ(strmap_set(m, "k" + std::to_string(i), std::span(&v, 1)), 0);
    }
    EXPECT_EQ(m.count, 100u);
    // 128 is the first power of two above 100, so the table has grown to at least one bucket per
    // entry.
    EXPECT_EQ(m.buckets.size(), 128u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ((*strmap_get(m, "k" + std::to_string(i)))[0], i);
    uint8_t v = 7;
    // Setting a key that exists replaces its value and leaves the count alone.
    strmap_set(m, "k5", std::span(&v, 1));
    EXPECT_EQ(m.count, 100u);
    EXPECT_EQ((*strmap_get(m, "k5"))[0], 7);
    strmap_remove(m, "k5");
    EXPECT_EQ(strmap_get(m, "k5"), nullptr);
    int seen = 0;
    strmap_foreach(m, [&](const std::string &, const std::vector<uint8_t> &) { seen++; });
    EXPECT_EQ(seen, 99);
    EXPECT_EQ(strmap_hash(""), 5381u);
    // The hash starts at 5381 and, for each byte, multiplies by 33 and then XORs the byte in:
    // 177573 ^ 97 is 177604.
    EXPECT_EQ(strmap_hash("a"), (5381u * 33) ^ 'a');
}

} // namespace
