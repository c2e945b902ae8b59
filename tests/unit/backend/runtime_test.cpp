// Backend runtimes on an emulated board with timing off: bringing a chain up
// and down, the reply path of the scanhash thread (frame sync, register
// replies, nonce counting, answers of every chain in chain 0's queue), link
// speed detection and change, and works mined into answers.
//
// The chains run the grin29 operations, except that the reset sequence
// leaves out the two-second core shutdown and the chip side of the link
// speed is switched (as vbk chips are) and observed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/chip_cmd.h"
#include "backend/reply_frames.h"
#include "backend/runtime.h"
#include "backend/setup.h"
#include "core/log.h"
#include "support/emulated_board.h"

namespace
{

using bytes = std::vector<uint8_t>;

constexpr auto PATIENCE = std::chrono::seconds(20); // only a broken chain takes this long

// Polls until done() holds or PATIENCE runs out; whether it holds.
bool eventually(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

uint32_t reg(uint32_t index)
{
    uint32_t value = 0;
    fpga_read(index, &value);
    return value;
}

// Reset without the core shutdown and its pause.
int quick_softreset(backend_runtime *rt)
{
    const reg_cmd reset = {1, 1, 0, CHIP_REG_SOFTWARE_RESET, 0};
    set_chip_reg(rt, &reset);
    if (rt->inited.load())
        set_inactive(rt);
    return 0;
}

// The host side's link speed code seen by each chain's chip-side switch.
std::array<std::atomic<int64_t>, 2> host_code_at_switch{-1, -1};

int observed_set_baud(backend_runtime *rt, int64_t baud)
{
    if (rt->device_id >= 0 && rt->device_id < 2)
        host_code_at_switch[static_cast<size_t>(rt->device_id)] = reg(FPGA_REG_LINK_SPEED);
    return set_baud_vbk(rt, baud);
}

work_grin29 make_work(uint64_t pool_id, int64_t job_id, uint8_t fill)
{
    work_grin29 w{};
    w.pool_id = pool_id;
    w.job_id = job_id;
    w.header.fill(fill);
    w.start_nonce = 1;
    return w;
}

// A grin29 nonce reply of the chip at addr (the top byte of the nonce).
bytes nonce_reply(uint8_t addr, uint64_t low, uint8_t slot, bool good_crc = true)
{
    bytes f = grin29_reply(static_cast<uint64_t>(addr) << 56 | low, slot, 0x10);
    f.resize(183);
    if (!good_crc)
        f[182] ^= 1;
    return f;
}

bytes register_reply(uint32_t value, uint8_t addr, uint8_t reg_addr)
{
    bytes f = chip_register_reply(value, addr, reg_addr);
    f.resize(10);
    return f;
}

void inject(backend_runtime *rt, const bytes &b)
{
    queue_enqueue(rt->resp_queue, b.data(), b.size());
}

// ---- one chain brought up and taken down -----------------------------------------

TEST(RuntimeLifecycle, InitStartsTheChainAndExitJoinsItsThreads)
{
    emulated_board board;
    ASSERT_TRUE(board.up({"--slots", "0", "--chips", "4"}));
    auto rt = runtime_ctrl_grin29();
    rt->softreset_all_chip = quick_softreset;

    int rc = -1;
    captured([&] { rc = rt->backend_init(rt.get(), 0); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(rt->inited.load(), 1);
    EXPECT_EQ(rt->mining.load(), 0);
    EXPECT_EQ(rt->device_id, 0);
    EXPECT_EQ(rt->nonce_owner, rt.get());
    EXPECT_EQ(rt->addr_interval.load(), -1);
    ASSERT_TRUE(rt->resp_queue && rt->ans_queue && rt->reg_queue && rt->work_queue);
    EXPECT_NE(rt->resp_queue, rt->reg_queue);
    EXPECT_EQ(pipe_elem_size(rt->ans_queue->pipe), sizeof(ans_grin29));
    EXPECT_EQ(pipe_elem_size(rt->work_queue->pipe), sizeof(work_grin29));
    EXPECT_EQ(rt->chip_addr.size(), 4u);
    EXPECT_EQ(rt->last_nonces.size(), 4u * 2 * 8);
    EXPECT_TRUE(rt->chip_stats && rt->chip_nonce_count && rt->chip_bitmask);
    EXPECT_TRUE(rt->custom_data);
    EXPECT_TRUE(rt->get_response_thread.joinable() && rt->scanhash_thread.joinable() &&
                rt->send_work_thread.joinable());

    // Not mining: the synchronous path refuses, the queued path drops.
    board.control("clear 0");
    const work_grin29 work = make_work(1, 2, 0x33);
    EXPECT_EQ(rt->push_work(rt.get(), &work), 4);
    EXPECT_EQ(rt->async_push_work(rt.get(), &work), 0);
    EXPECT_TRUE(eventually([&] { return queue_element_num(rt->work_queue) == 0; }));
    EXPECT_EQ(board.link_counter(0, "tx_bytes"), 0);
    EXPECT_EQ(rt->works_sent.load(), 0u);
    ans_grin29 ans{};
    EXPECT_EQ(rt->try_pop_ans(rt.get(), &ans), 0);

    // Exit with every queue empty: all three threads are woken and joined.
    captured([&] { rc = rt->backend_exit(rt.get()); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rt->inited.load(), 0);
    EXPECT_FALSE(rt->get_response_thread.joinable() || rt->scanhash_thread.joinable() ||
                 rt->send_work_thread.joinable());
    EXPECT_EQ(rt->get_response_stop.load() + rt->scanhash_stop.load() + rt->send_work_stop.load(),
              0)
        << "each thread takes its own stop request";
    EXPECT_FALSE(rt->resp_queue || rt->ans_queue || rt->reg_queue || rt->work_queue);
    EXPECT_FALSE(rt->custom_data);
    EXPECT_FALSE(rt->chip_stats || rt->chip_nonce_count || rt->chip_bitmask);
    EXPECT_TRUE(rt->chip_addr.empty() && rt->last_nonces.empty());
    EXPECT_EQ(rt->nonce_owner, nullptr);
    EXPECT_EQ(rt->addr_interval.load(), -1);
    // Register commands now refuse.
    EXPECT_EQ(set_inactive(rt.get()), RUNTIME_NOT_INITED);
}

// ---- two chains as the daemon makes them ---------------------------------------------

class TwoChains : public testing::Test
{
  protected:
    static inline std::unique_ptr<emulated_board> board;
    static inline backend_runtime *rt0 = nullptr;
    static inline backend_runtime *rt1 = nullptr;
    static inline int table_before = 0;

    static void SetUpTestSuite()
    {
        board = std::make_unique<emulated_board>();
        // Chips that power up at another speed than the daemon's working one.
        ASSERT_TRUE(board->up({"--slots", "0,1", "--chips", "4", "--chip-baud", "460800"}));

        get_all_created_runtime(&table_before);
        rt0 = runtime_ctrl(1);
        rt1 = runtime_ctrl(1);
        ASSERT_TRUE(rt0 && rt1);
        for (backend_runtime *rt : {rt0, rt1}) {
            rt->softreset_all_chip = quick_softreset;
            rt->set_baud = observed_set_baud;
        }
        redirect_nonce_output(rt0, rt0);
        redirect_nonce_output(rt0, rt1);
        captured([] {
            std::thread second([] { rt1->backend_init(rt1, 1); });
            rt0->backend_init(rt0, 0);
            second.join();
        });
    }

    static void TearDownTestSuite()
    {
        captured([] {
            // Chain 1 delivers into chain 0's queue: it goes first.
            for (backend_runtime *rt : {rt1, rt0})
                if (rt && rt->inited.load())
                    rt->backend_exit(rt);
        });
        board.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(rt0 && rt0->inited.load() && rt1 && rt1->inited.load())
            << "the chains did not come up";
    }

    // Waits until the counter moved from `before`; its new value.
    static uint64_t after_change(const std::atomic<uint64_t> &counter, uint64_t before)
    {
        EXPECT_TRUE(eventually([&] { return counter.load() != before; }))
            << "the reply was never counted";
        return counter.load();
    }

    // Sets both sides of every link to the speed the chips are at now.
    static void match_host_to_chips()
    {
        const int64_t chip_baud = board->chip_field(0, 0, "baud");
        captured([&] { dev_ctrl()->dev_config_fpga(static_cast<int>(chip_baud)); });
    }
};

TEST_F(TwoChains, RuntimesAreCreatedAndLinkedInOrder)
{
    int n = 0;
    backend_runtime **table = get_all_created_runtime(&n);
    ASSERT_EQ(n, table_before + 2);
    EXPECT_EQ(table[n - 2], rt0);
    EXPECT_EQ(table[n - 1], rt1);
    for (backend_runtime *rt : {rt0, rt1}) {
        EXPECT_EQ(rt->type, 1);
        EXPECT_STREQ(rt->name, "grin29");
        EXPECT_EQ(rt->nonce_owner, rt0);
    }
    EXPECT_EQ(rt1->device_id, 1);
    EXPECT_EQ(runtime_ctrl(4), nullptr);
    EXPECT_EQ(runtime_ctrl(-1), nullptr);

    // Plain copies: typed only by their template, not registered.
    const struct {
        std::unique_ptr<backend_runtime> (*make)();
        const char *name;
    } copies[] = {{runtime_ctrl_beam, "beam"},
                  {runtime_ctrl_grin29, "grin29"},
                  {runtime_ctrl_vbk, "vbk"},
                  {runtime_ctrl_ae, "ae"}};
    for (const auto &c : copies) {
        auto rt = c.make();
        EXPECT_STREQ(rt->name, c.name);
        EXPECT_EQ(rt->type, 0);
        EXPECT_EQ(rt->nonce_owner, nullptr);
        EXPECT_EQ(rt->inited.load(), 0);
    }
    get_all_created_runtime(&n);
    EXPECT_EQ(n, table_before + 2);

    // Output follows the links to the end of the chain of owners.
    backend_runtime a, b, c;
    a.nonce_owner = &b;
    b.nonce_owner = &b;
    redirect_nonce_output(&a, &c);
    EXPECT_EQ(c.nonce_owner, &b);
    redirect_nonce_output(&c, &a);
    EXPECT_EQ(a.nonce_owner, &b);
}

TEST_F(TwoChains, DetectsTheChipSpeedThenSwitchesChipsBeforeTheHost)
{
    int n = 0;
    backend_runtime **table = get_all_created_runtime(&n);
    ASSERT_EQ(table[0], rt0)
        << "detection asks the first created runtime; another was created before";

    // The chips stay at their power-up speed until told otherwise.
    board->control("chip 0 * ok");
    const int64_t chip_baud = board->chip_field(0, 0, "baud");
    ASSERT_EQ(chip_baud, 460800) << "an earlier test switched the chips";
    const int level = opt_log_level.exchange(LOG_LEVEL_DEBUG);
    int rc = -1;
    std::string said = captured([&] { rc = auto_set_host_side_baud(); });
    opt_log_level = level;
    EXPECT_EQ(rc, 0) << said;
    EXPECT_EQ(reg(FPGA_REG_LINK_SPEED), 6u);
    EXPECT_NE(said.find("chip baud detected as 460800"), std::string::npos) << said;
    EXPECT_NE(said.find("dev_config_fpga: set zynq bt8d 26\n"), std::string::npos)
        << "115200 was tried first";

    captured([] { set_baud(3125000); });
    EXPECT_EQ(host_code_at_switch[0].load(), 6) << "chain 0's chips were switched after the host";
    EXPECT_EQ(host_code_at_switch[1].load(), 6) << "chain 1's chips were switched after the host";
    EXPECT_EQ(reg(FPGA_REG_LINK_SPEED), 0u);
    for (int link : {0, 1})
        for (size_t chip = 0; chip < 4; ++chip)
            EXPECT_EQ(board->chip_field(link, chip, "baud"), 3125000)
                << "link " << link << " chip " << chip;
    // Both sides agree again: every chip answers.
    const reg_cmd read_all = {0, 1, 0, 0x00, 0};
    reg_reply replies[4];
    int received = 0;
    EXPECT_EQ(sync_get_chip_reg(rt1, &read_all, 4, replies, &received, 2000), REG_READ_OK);
    EXPECT_EQ(received, 4);
}

TEST_F(TwoChains, FramesAreFoundInTheReplyStream)
{
    const bytes reply = register_reply(0x01020304, 0x40, 0x14);
    const struct {
        const char *name;
        bytes before;
    } cases[] = {
        {"clean", {}},
        {"second 0xAA starts the frame", {0x00, 0xAA}},
        {"a zero length starts the search over", {0xAA, 0x55, 0x00}},
        {"noise", {0x55, 0xAA, 0x13, 0xAA, 0x00, 0x55}},
    };
    for (const auto &c : cases) {
        bytes stream = c.before;
        stream.insert(stream.end(), reply.begin(), reply.end());
        inject(rt0, stream);
        // Forwarded whole and unchanged, header included.
        bytes got(10);
        ASSERT_EQ(queue_dequeue_for(rt0->reg_queue, got.data(), got.size(), {20, 0}), 0) << c.name;
        EXPECT_EQ(got, reply) << c.name;
        EXPECT_EQ(queue_element_num(rt0->reg_queue), 0) << c.name;
    }
    EXPECT_EQ(queue_element_num(rt0->ans_queue), 0);
}

TEST_F(TwoChains, NonceRepliesAreCheckedAndCountedPerChip)
{
    rt0->addr_interval = 64;
    chip_stat *stats = rt0->chip_stats.get();
    const uint64_t found = rt0->nonces_found.load();

    // A nonce of chip 2 (address 0x80) is a share, delivered once.
    const bytes first = nonce_reply(0x80, 0x1234, 7);
    inject(rt0, first);
    after_change(stats[2].shares, 0);
    EXPECT_EQ(rt0->nonces_found.load(), found + 1);
    EXPECT_EQ(rt0->chip_nonce_count[2].load(), 1u);
    ans_grin29 ans{};
    ASSERT_EQ(try_pop_ans_base(rt0, &ans), 1);
    EXPECT_EQ(ans.chip, 2u);
    EXPECT_EQ(ans.nonce, 0x80ull << 56 | 0x1234);

    // The same nonce again is a repeat: counted, neither checked nor delivered.
    inject(rt0, first);
    after_change(stats[2].repeated, 0);
    EXPECT_EQ(stats[2].shares.load(), 1u);
    EXPECT_EQ(queue_element_num(rt0->ans_queue), 0);

    // A bad checksum cannot be trusted to name its chip: chip 0 counts it.
    inject(rt0, nonce_reply(0xC0, 0x5678, 8, false));
    after_change(stats[0].crc_errors, 0);
    EXPECT_EQ(stats[3].crc_errors.load() + stats[3].shares.load(), 0u);

    // An address beyond the chain's chips is counted and dropped.
    rt0->addr_interval = 16;
    inject(rt0, nonce_reply(0xC0, 0x9abc, 9)); // index 12 of 4 chips
    after_change(rt0->chip_index_errors, 0);
    rt0->addr_interval = 64;
    EXPECT_EQ(rt0->nonces_found.load(), found + 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(stats[i].shares.load() + stats[i].repeated.load(), i == 2 ? 2u : 0u)
            << "chip " << i;
    EXPECT_EQ(queue_element_num(rt0->ans_queue), 0);
    EXPECT_EQ(queue_element_num(rt0->reg_queue), 0);
}

TEST_F(TwoChains, AnswersOfEveryChainReachChainZero)
{
    rt1->addr_interval = 64;
    // Chain 1's work-id table names the work the reply answers.
    const work_grin29 work = make_work(3, 4567, 0x5A);
    bytes packet(static_cast<size_t>(rt1->work_packet_size));
    captured([&] { rt1->work_2_packet(rt1, &work, packet.data()); });
    const uint8_t slot = packet[4];

    const uint64_t found0 = rt0->nonces_found.load();
    inject(rt1, nonce_reply(0x40, 0xfeed, slot));
    ans_grin29 ans{};
    ASSERT_TRUE(eventually([&] { return try_pop_ans_base(rt0, &ans) == 1; }))
        << "no answer in chain 0's queue";
    EXPECT_EQ(ans.pool_id, 3u);
    EXPECT_EQ(ans.job_id, 4567);
    EXPECT_EQ(ans.chip, 1u);
    EXPECT_EQ(rt1->chip_stats[1].shares.load(), 1u);
    EXPECT_EQ(rt0->nonces_found.load(), found0);
    EXPECT_EQ(queue_element_num(rt1->ans_queue), 0);

    // Popping through chain 1 takes from chain 0's queue too.
    inject(rt1, nonce_reply(0x00, 0xbeef, slot));
    ASSERT_TRUE(eventually([&] { return queue_element_num(rt0->ans_queue) == 1; }));
    EXPECT_EQ(pop_ans_base(rt1, &ans), 0);
    EXPECT_EQ(ans.nonce, 0xbeefu);
    EXPECT_EQ(queue_element_num(rt0->ans_queue), 0);
}

TEST_F(TwoChains, MinedWorkComesBackAsAnswers)
{
    match_host_to_chips();
    board->control("rate 0 * 0");
    board->control("rate 1 * 0");
    captured([] { rt1->start_mining(rt1); });
    ASSERT_EQ(rt1->mining.load(), 1);
    EXPECT_EQ(rt1->detected_chip_num.load(), 4);
    board->control("clear");
    board->control("rate 1 * 200");

    const work_grin29 work = make_work(2, 99, 0x77);
    int rc = -1;
    captured([&] { rc = rt0->push_work(rt0, &work); });
    EXPECT_EQ(rc, 4) << "chain 0 is not mining";
    captured([&] { rc = rt1->push_work(rt1, &work); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rt1->works_sent.load(), 1u);
    EXPECT_TRUE(eventually([] { return board->link_counter(1, "works") == 1; }));
    EXPECT_EQ(board->link_counter(0, "tx_bytes"), 0);

    ans_grin29 ans{};
    ASSERT_TRUE(eventually([&] { return try_pop_ans_base(rt0, &ans) == 1; }))
        << "the chips found nothing";
    EXPECT_EQ(ans.pool_id, 2u);
    EXPECT_EQ(ans.job_id, 99);
    EXPECT_LT(ans.chip, 4u);
    EXPECT_EQ(queue_element_num(rt1->ans_queue), 0);

    // The queued path sends from the chain's own thread.
    const work_grin29 next = make_work(2, 100, 0x78);
    captured([&] { rt1->async_push_work(rt1, &next); });
    EXPECT_TRUE(eventually([] { return board->link_counter(1, "works") == 2; }));
    EXPECT_TRUE(eventually([] { return rt1->works_sent.load() == 2; }));

    board->control("rate 1 * 0");
    captured([] { rt1->stop_mining(rt1); });
    EXPECT_EQ(rt1->mining.load(), 0);
    captured([&] { rc = rt1->push_work(rt1, &work); });
    EXPECT_EQ(rc, 4);
    queue_clear(rt0->ans_queue);
}

TEST_F(TwoChains, ChainZeroOutlivesTheChainsThatAnswerIntoIt)
{
    EXPECT_EQ(rt0->answer_writers.load(), 1) << "chain 1 delivers into chain 0";
    EXPECT_EQ(rt1->answer_writers.load(), 0);
    int rc = -1;
    std::string said = captured([&] { rc = rt0->backend_exit(rt0); });
    EXPECT_EQ(rc, RUNTIME_ANSWERS_OWNED);
    EXPECT_NE(said.find("exit them first"), std::string::npos) << said;
    // Refused before anything was touched: chain 0 still works.
    EXPECT_EQ(rt0->inited.load(), 1);
    EXPECT_TRUE(rt0->ans_queue && rt0->scanhash_thread.joinable());
    inject(rt0, register_reply(0x0A0B0C0D, 0x00, 0x14));
    bytes got(10);
    EXPECT_EQ(queue_dequeue_for(rt0->reg_queue, got.data(), got.size(), {20, 0}), 0);
}

// A work FIFO that never has room for the packet: the sender holds
// send_lock only for a bounded time, and gives up at once when the chain
// stops mining. (The FPGA reports far more room than any real packet needs;
// an oversized packet stands in for a full FIFO.)
TEST(WorkFifoRoom, TheWaitIsBoundedAndEndsWhenMiningStops)
{
    for (bool stop_mining : {false, true}) {
        auto rt = runtime_ctrl_grin29();
        rt->global_idx_init(rt.get());
        rt->work_packet_size = 1 << 17;
        rt->mining = 1;
        const work_grin29 work = make_work(1, 2, 0x11);
        std::atomic<bool> returned{false};
        std::string said;
        int rc = -1;
        std::thread pusher([&] {
            said = captured([&] { rc = rt->push_work(rt.get(), &work); });
            returned = true;
        });
        if (stop_mining) {
            // Wait until the sender holds send_lock, then stop the chain.
            EXPECT_TRUE(eventually([&] {
                if (!rt->send_lock.try_lock())
                    return true;
                rt->send_lock.unlock();
                return returned.load();
            }));
            rt->mining = 0;
        }
        EXPECT_TRUE(eventually([&] { return returned.load(); })) << "the sender never gave up";
        pusher.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rt->works_sent.load(), 0u);
        EXPECT_NE(said.find("work fifo has no room"), std::string::npos) << said;
        EXPECT_TRUE(rt->send_lock.try_lock()) << "send_lock was left held";
        rt->send_lock.unlock();
        rt->global_idx_free(rt.get());
    }
}

TEST(SpeedDetection, NoChainToAskFails)
{
    int n = 0;
    backend_runtime **table = get_all_created_runtime(&n);
    if (n > 0 && table[0]->inited.load())
        GTEST_SKIP() << "a live chain is the first created runtime here";
    int rc = 0;
    const int level = opt_log_level.exchange(LOG_LEVEL_DEBUG);
    std::string said = captured([&] { rc = auto_set_host_side_baud(); });
    opt_log_level = level;
    EXPECT_EQ(rc, -1);
    EXPECT_NE(said.find("chip baud detected fail"), std::string::npos) << said;
    EXPECT_EQ(said.find("chip baud detected as"), std::string::npos) << said;
}

} // namespace
