// Tests of the pipe: capacity and resizing rules, order across the storage
// end, whole elements only, and the producer and consumer references.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "common/general/dependences/pipe/pipe.h"
#include "pipe/counting_words.h"

namespace {

// Element i of a test stream: elem_size bytes that differ between
// neighbouring elements and between the bytes of one element.
std::vector<uint8_t> pattern(size_t first, size_t n, size_t elem_size)
{
    std::vector<uint8_t> out(n * elem_size);
    for (size_t i = 0; i < n; i++)
        for (size_t k = 0; k < elem_size; k++)
            out[i * elem_size + k] = static_cast<uint8_t>((first + i) * 31 + k * 7 + 1);
    return out;
}

// Owns the pipe handle's references for one test.
class PipeTest : public testing::Test {
  protected:
    void make(size_t elem_size, size_t limit)
    {
        p_ = pipe_new(elem_size, limit);
        ASSERT_NE(p_, nullptr);
    }
    void TearDown() override { pipe_free(p_); }

    std::vector<uint32_t> pop_words(size_t n)
    {
        std::vector<uint32_t> out(n);
        out.resize(pipe_pop(p_, out.data(), n));
        return out;
    }

    pipe_t *p_ = nullptr;
};

TEST(PipeNew, ZeroElementSizeMakesNoPipe)
{
    EXPECT_EQ(pipe_new(0, 0), nullptr);
    EXPECT_EQ(pipe_new(0, 10), nullptr);
}

struct capacity_case {
    size_t elem_size;
    size_t limit;
    size_t max_capacity;
};

class PipeCapacity : public testing::TestWithParam<capacity_case> {};

TEST_P(PipeCapacity, MaximumFromLimitAndStartsWith32Elements)
{
    const capacity_case c = GetParam();
    pipe_t *p = pipe_new(c.elem_size, c.limit);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pipe_max_capacity(p), c.max_capacity);
    EXPECT_EQ(pipe_elem_size(p), c.elem_size);
    EXPECT_EQ(pipe_elem_count(p), 0u);
    // A bounded pipe whose whole capacity is the 32-element minimum holds it
    // all from the start; every other pipe starts with 32 elements.
    size_t start = c.max_capacity == 32 * c.elem_size ? 33 * c.elem_size : 32 * c.elem_size;
    EXPECT_EQ(pipe_storage_size(p), start);
    pipe_free(p);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PipeCapacity,
    testing::Values(capacity_case{1, 0, std::numeric_limits<size_t>::max()},
                    capacity_case{4, 0, std::numeric_limits<size_t>::max()},
                    // 44 bytes is below the 128-byte minimum, already a power of two
                    capacity_case{4, 10, 128},
                    // the 96-byte minimum rounds up
                    capacity_case{3, 10, 128},
                    capacity_case{1, 100, 128},
                    capacity_case{8, 100, 1024},
                    capacity_case{1, 3000, 4096}));

TEST_F(PipeTest, UnboundedGrowsToAPowerOfTwoPlusTheGap)
{
    make(1, 0);
    auto data = pattern(0, 1000, 1);
    for (size_t i = 0; i < data.size(); i++)
        pipe_push(p_, &data[i], 1);
    EXPECT_EQ(pipe_storage_size(p_), 1024u + 1);
    EXPECT_EQ(pipe_elem_count(p_), 1000u);

    std::vector<uint8_t> out(1000);
    EXPECT_EQ(pipe_pop(p_, out.data(), out.size()), 1000u);
    EXPECT_EQ(out, data);
}

TEST_F(PipeTest, OneLargePushGrowsOnce)
{
    make(4, 0);
    auto words = counting_words(0, 1000);
    pipe_push(p_, words.data(), words.size());
    EXPECT_EQ(pipe_storage_size(p_), (1024u + 1) * 4);
    EXPECT_EQ(pop_words(1000), words);
}

TEST_F(PipeTest, ShrinksByHalvesDownTo64ElementsPlusTheGap)
{
    make(1, 0);
    auto data = pattern(0, 1000, 1);
    pipe_push(p_, data.data(), data.size());
    ASSERT_EQ(pipe_storage_size(p_), 1024u + 1);

    size_t last = pipe_storage_size(p_);
    for (size_t i = 0; i < 999; i++) {
        uint8_t b = 0;
        ASSERT_EQ(pipe_pop(p_, &b, 1), 1u);
        ASSERT_EQ(b, data[i]);
        size_t now = pipe_storage_size(p_);
        // Never more than one halving per pop, never below what is stored.
        ASSERT_TRUE(now == last || now - 1 == (last - 1) / 2) << last << " -> " << now;
        ASSERT_GE(now - 1, pipe_elem_count(p_));
        last = now;
    }
    EXPECT_EQ(pipe_elem_count(p_), 1u);
    EXPECT_EQ(pipe_storage_size(p_), 64u + 1);
}

TEST_F(PipeTest, ElementsStayInOrderAcrossTheStorageEndAndResizes)
{
    // 3-byte elements: pushes and pops that straddle the end of the ring, a
    // growth while the stored data wraps, and shrinking back.
    make(3, 0);
    size_t next_in = 0, next_out = 0;
    auto push = [&](size_t n) {
        auto d = pattern(next_in, n, 3);
        pipe_push(p_, d.data(), n);
        next_in += n;
    };
    auto pop = [&](size_t n) {
        std::vector<uint8_t> out(n * 3);
        ASSERT_EQ(pipe_pop(p_, out.data(), n), n);
        ASSERT_EQ(out, pattern(next_out, n, 3));
        next_out += n;
    };
    for (size_t round = 0; round < 5; round++) {
        push(20);
        pop(18);
    }
    ASSERT_EQ(pipe_storage_size(p_), 32u * 3); // no growth so far
    push(21);  // fills the 31 usable elements, wrapping
    push(100); // grows while wrapped
    EXPECT_EQ(pipe_storage_size(p_), (256u + 1) * 3);
    for (size_t i = 0; i < 131; i++)
        pop(1);
    EXPECT_EQ(pipe_elem_count(p_), 0u);
    EXPECT_EQ(pipe_storage_size(p_), (64u + 1) * 3);
}

TEST_F(PipeTest, OnlyWholeElementsAreStored)
{
    make(4, 0);
    auto words = counting_words(7, 3);
    __pipe_push(p_, words.data(), 10); // two elements and half of a third
    EXPECT_EQ(pipe_elem_count(p_), 2u);
    pipe_push(p_, &words[2], 1);
    EXPECT_EQ(pop_words(3), words);
}

TEST_F(PipeTest, EagerPopTakesWhatIsThere)
{
    make(4, 0);
    auto words = counting_words(1, 2);
    pipe_push(p_, words.data(), 2);
    std::vector<uint32_t> out(5, 0);
    EXPECT_EQ(pipe_pop_eager(p_, out.data(), 5), 2u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(pipe_try_pop(p_, out.data(), 5), 0u);
}

TEST_F(PipeTest, PopWithProducersGoneReturnsWhatWasThere)
{
    make(4, 0);
    auto words = counting_words(1, 2);
    pipe_push(p_, words.data(), 2);
    pipe_t *extra = pipe_producer_new(p_);
    pipe_producer_free(extra);
    pipe_producer_free(p_); // the handle's own producer reference: none left
    EXPECT_EQ(pop_words(3), words);
    EXPECT_EQ(pop_words(3), std::vector<uint32_t>{});
}

TEST_F(PipeTest, WaitingConsumerReturnsWhenTheLastProducerGoes)
{
    make(4, 0);
    pipe_t *producer = pipe_producer_new(p_);
    pipe_producer_free(p_); // the producer above is the last one
    pipe_t *consumer = pipe_consumer_new(p_);
    std::vector<uint32_t> got(3, 0);
    size_t n = 99;
    std::thread reader([&] {
        n = pipe_pop(consumer, got.data(), 3);
        pipe_consumer_free(consumer);
    });
    uint32_t one = 42;
    pipe_push(producer, &one, 1);
    pipe_producer_free(producer);
    reader.join();
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(got[0], 42u);
}

TEST_F(PipeTest, PushWithoutConsumerStoresNothing)
{
    make(4, 0);
    pipe_consumer_free(p_);
    auto words = counting_words(1, 40);
    pipe_push(p_, words.data(), words.size());
    EXPECT_EQ(pipe_elem_count(p_), 0u);
    EXPECT_EQ(pipe_storage_size(p_), 0u); // released with the last consumer
    pipe_reserve(p_, 100);
    EXPECT_EQ(pipe_storage_size(p_), 0u);
}

struct reserve_case {
    size_t elem_size;
    size_t limit;
    size_t count;
    size_t storage; // bytes afterwards
};

class PipeReserve : public testing::TestWithParam<reserve_case> {};

TEST_P(PipeReserve, SizesStorageKeepingContents)
{
    const reserve_case c = GetParam();
    pipe_t *p = pipe_new(c.elem_size, c.limit);
    ASSERT_NE(p, nullptr);
    auto data = pattern(0, 5, c.elem_size);
    pipe_push(p, data.data(), 5);
    pipe_reserve(p, c.count);
    EXPECT_EQ(pipe_storage_size(p), c.storage);
    std::vector<uint8_t> out(data.size());
    EXPECT_EQ(pipe_pop(p, out.data(), 5), 5u);
    EXPECT_EQ(out, data);
    pipe_free(p);
}

INSTANTIATE_TEST_SUITE_P(Counts, PipeReserve,
                         testing::Values(reserve_case{1, 0, 100, 101},
                                         reserve_case{4, 0, 1000, 4004},
                                         // within the minimum: unchanged
                                         reserve_case{1, 0, 10, 32}, reserve_case{1, 0, 0, 32},
                                         reserve_case{4, 0, 32, 128},
                                         // clamped to the maximum
                                         reserve_case{1, 100, 1000, 129},
                                         reserve_case{4, 10, 1000, 132}));

TEST_F(PipeTest, ReserveCanShrinkButNotBelowWhatIsStored)
{
    make(1, 0);
    auto data = pattern(0, 1000, 1);
    pipe_push(p_, data.data(), data.size());
    pipe_reserve(p_, 100); // 1000 stored: unchanged
    EXPECT_EQ(pipe_storage_size(p_), 1025u);
    std::vector<uint8_t> out(990);
    ASSERT_EQ(pipe_pop(p_, out.data(), 990), 990u); // shrinks on the way
    pipe_reserve(p_, 100);
    EXPECT_EQ(pipe_storage_size(p_), 101u);
    ASSERT_EQ(pipe_pop(p_, out.data(), 10), 10u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, data.begin() + 990));
}

// A bounded pipe holds its whole maximum payload (whole elements only), and
// a push beyond it waits for a consumer instead of writing over the gap.
struct bounded_case {
    size_t elem_size;
    size_t limit;
    size_t fits; // elements
};

class PipeBounded : public testing::TestWithParam<bounded_case> {};

TEST_P(PipeBounded, HoldsTheFullPayloadThenWaitsForRoom)
{
    const bounded_case c = GetParam();
    pipe_t *p = pipe_new(c.elem_size, c.limit);
    ASSERT_NE(p, nullptr);
    auto data = pattern(0, c.fits + 1, c.elem_size);
    for (size_t i = 0; i < c.fits; i++)
        pipe_push(p, &data[i * c.elem_size], 1);
    EXPECT_EQ(pipe_elem_count(p), c.fits);
    EXPECT_GE(pipe_storage_size(p), (c.fits + 1) * c.elem_size);

    std::thread writer([&] { pipe_push(p, &data[c.fits * c.elem_size], 1); });
    std::vector<uint8_t> out(data.size());
    EXPECT_EQ(pipe_pop(p, out.data(), c.fits + 1), c.fits + 1);
    writer.join();
    EXPECT_EQ(out, data);
    EXPECT_EQ(pipe_elem_count(p), 0u);
    pipe_free(p);
}

TEST_P(PipeBounded, OneLargePushIsDeliveredInPieces)
{
    const bounded_case c = GetParam();
    pipe_t *p = pipe_new(c.elem_size, c.limit);
    ASSERT_NE(p, nullptr);
    const size_t n = c.fits * 3 + 5;
    auto data = pattern(0, n, c.elem_size);
    std::thread writer([&] { pipe_push(p, data.data(), n); });
    std::vector<uint8_t> out(data.size());
    size_t got = 0;
    while (got < n) {
        size_t k = pipe_pop_eager(p, &out[got * c.elem_size], n - got);
        ASSERT_LE(k, c.fits);
        got += k;
    }
    writer.join();
    EXPECT_EQ(out, data);
    pipe_free(p);
}

TEST_P(PipeBounded, WaitingProducerReturnsWhenTheConsumerGoes)
{
    const bounded_case c = GetParam();
    pipe_t *p = pipe_new(c.elem_size, c.limit);
    ASSERT_NE(p, nullptr);
    pipe_t *producer = pipe_producer_new(p);
    auto data = pattern(0, c.fits + 10, c.elem_size);
    std::thread writer([&] {
        pipe_push(producer, data.data(), c.fits + 10); // waits once full
        pipe_producer_free(producer);
    });
    pipe_free(p); // the last consumer: the rest of the push is dropped
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(Limits, PipeBounded,
                         testing::Values(bounded_case{4, 10, 32}, bounded_case{3, 10, 42},
                                         bounded_case{1, 100, 128}, bounded_case{8, 100, 128}));

// One producer and one consumer moving many elements: bursts large enough
// to grow the storage, single pops that let it shrink, order kept.
TEST_F(PipeTest, ProducerAndConsumerThreadsKeepOrderWhileResizing)
{
    make(4, 0);
    const std::vector<size_t> bursts = {1, 7, 5000, 3, 31, 32, 33, 1000, 64};
    const size_t rounds = 6;
    const size_t last_burst = 5000;
    size_t total = 0;
    for (size_t r = 0; r < rounds; r++)
        for (size_t b : bursts)
            total += b;
    total += last_burst;

    pipe_t *producer = pipe_producer_new(p_);
    pipe_t *consumer = pipe_consumer_new(p_);
    std::thread writer([&] {
        uint32_t next = 0;
        auto burst = [&](size_t n) {
            auto words = counting_words(next, n);
            pipe_push(producer, words.data(), n);
            next += static_cast<uint32_t>(n);
        };
        for (size_t r = 0; r < rounds; r++)
            for (size_t b : bursts)
                burst(b);
        burst(last_burst);
        pipe_producer_free(producer);
    });

    const std::vector<size_t> pops = {1, 1, 3, 1, 50, 1, 2};
    std::vector<uint32_t> got;
    got.reserve(total);
    size_t largest = 0;
    size_t i = 0;
    while (got.size() < total) {
        // The final burst is drained one element at a time, so the storage
        // must shrink all the way down by the end.
        size_t want = total - got.size() <= last_burst ? 1 : pops[i++ % pops.size()];
        std::vector<uint32_t> buf(want);
        size_t n = (i % 2) ? pipe_pop_eager(consumer, buf.data(), want)
                           : pipe_pop(consumer, buf.data(), want);
        ASSERT_GT(n, 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
        largest = std::max(largest, pipe_storage_size(consumer));
    }
    writer.join();
    pipe_consumer_free(consumer);

    EXPECT_EQ(got, counting_words(0, total));
    EXPECT_GE(largest, 5000u * 4);
    EXPECT_EQ(pipe_storage_size(p_), (64u + 1) * 4);
}

} // namespace
