// Tests of the core start-up steps: pool credentials, signals, configuration
// file line ends, version texts and the thread queue.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>

#include "core/startup.h"
#include "core/thread.h"
#include "core/version.h"
#include "core_fixture.h"

namespace {

using testing::HasSubstr;

// Feeds made-up command lines to the option reader and then runs the pool check on the global pool
// table it filled. Paths that end the process run inside EXPECT_EXIT, in a child, while paths that
// succeed run in the test itself and are judged by the globals they leave. The version tests do
// the same with a temporary file and the global version texts. The queue and thread-name tests
// need no core state and use plain TEST.
class StartupTest : public CoreTest {
  protected:
    void read(std::vector<std::string> args)
    {
        // The member keeps the argument strings alive until the next read or the end of the test,
        // so pointers into them outlast this call.
        argv_ = std::make_unique<fake_argv>(std::move(args));
        startup_read_options(argv_->argc(), argv_->argv());
    }
    std::unique_ptr<fake_argv> argv_;
};

TEST_F(StartupTest, NoPoolAnywhereIsAPoolSetupFailure)
{
    // With a home directory that does not exist, no configuration file found there can supply a
    // pool.
    setenv("HOME", "/nonexistent-home", 1);
    // The whole read belongs in the child because it is the call that exits. Stdout is unbuffered
    // there, so each message is written before the process ends.
    EXPECT_EXIT(
        {
            setvbuf(stdout, nullptr, _IONBF, 0);
            read({"--no-color"});
        },
        testing::ExitedWithCode(1),
        testing::AllOf(HasSubstr("Need to specify at least one pool server."),
                       HasSubstr("Pool setup failed"),
                       HasSubstr("Try `TALVERN_MINER --help' for more information.")));
}

TEST_F(StartupTest, PoolWithoutUserHasNoCredentials)
{
    read({"-o", "h:1", "-p", "pw"});
    // Pool 0 was already set up by the read above, so only the credential check can end this
    // child.
    EXPECT_EXIT(
        {
            setvbuf(stdout, nullptr, _IONBF, 0);
            startup_check_pools();
        },
        testing::ExitedWithCode(1),
        HasSubstr("No login credentials supplied for pool 0 stratum+tcp://h:1"));
}

TEST_F(StartupTest, UserWithoutPasswordGetsEmptyPassword)
{
    read({"-o", "h:1", "-u", "worker", "-a", "vbk"});
    startup_check_pools();
    EXPECT_EQ(*pools[0]->rpc_pass, "");
    // The colon stays even when no password follows it.
    EXPECT_EQ(*pools[0]->rpc_userpass, "worker:");
    EXPECT_FALSE(pools[0]->rpc2);
    EXPECT_TRUE(opt_extranonce);
}

TEST_F(StartupTest, JsonRpc2ForGrin29AndBeam)
{
    opt_log_level = LOG_LEVEL_INFO;
    read({"-o", "h:1", "-u", "w", "-a", "beam"});
    testing::internal::CaptureStdout();
    startup_check_pools();
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Using JSON-RPC 2.0"));
    // The beam algorithm gives the reverse of the vbk case above: rpc2 on, extranonce off.
    EXPECT_TRUE(pools[0]->rpc2);
    EXPECT_FALSE(opt_extranonce);
}

TEST_F(StartupTest, BlankWorkerOnlyIsNoValidPool)
{
    read({"-o", "h:1", "-u", ""});
    // Reading the options let this worker through; the check refuses it. It was the only pool, so
    // none remains and the exit code is 1.
    EXPECT_EXIT(
        {
            setvbuf(stdout, nullptr, _IONBF, 0);
            startup_check_pools();
        },
        testing::ExitedWithCode(1),
        testing::AllOf(HasSubstr("Blank worker exists."),
                       HasSubstr("No valid pools, please configure them first!")));
}

TEST_F(StartupTest, CredentialsThatAreNotUtf8AreRefused)
{
    // Every line to a pool is JSON; these bytes cannot be a JSON string.
    const struct {
        // The byte ff never occurs in UTF-8. The byte c3 opens a two-byte sequence and needs a
        // second byte from 80 to bf, but '(' is 28. In the second row the options pair up in
        // order, so the bad password falls to pool 1.
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"-o", "h:1", "-u", "q\"\xff"},
         "User name of pool 0 stratum+tcp://h:1 is not valid UTF-8"},
        {{"-o", "h:1", "-u", "w", "-o", "h:2", "-u", "w", "-p", "x", "-p", "\xc3("},
         "Password of pool 1 stratum+tcp://h:2 is not valid UTF-8"},
    };
    for (const auto &c : cases) {
        // Each row needs an empty pool table, or the pool numbers in the expected messages would
        // be shifted by the pools of the row before.
        reset_core_state();
        read(c.args);
        EXPECT_EXIT(
            {
                setvbuf(stdout, nullptr, _IONBF, 0);
                startup_check_pools();
            },
            testing::ExitedWithCode(1),
            testing::AllOf(HasSubstr(c.said), HasSubstr("Try `TALVERN_MINER --help'")));
    }

    reset_core_state();
    // Valid two-byte and three-byte sequences pass, and so does a plain quote.
    read({"-o", "h:1", "-u", "w\xc3\xb6rker\"", "-p", "\xe2\x82\xac"});
    startup_check_pools();
    // The name is kept byte for byte, with the quote unescaped.
    EXPECT_EQ(*pools[0]->rpc_user, "w\xc3\xb6rker\"");
}

TEST_F(StartupTest, Signals)
{
    // The handler is called directly, without raising a signal. Any output is accepted here; the
    // exit text has its own test below.
    EXPECT_EXIT(on_signal(SIGINT), testing::ExitedWithCode(0), testing::_);
    EXPECT_EXIT(on_signal(SIGTERM), testing::ExitedWithCode(0), testing::_);
    opt_log_level = LOG_LEVEL_INFO;
    testing::internal::CaptureStdout();
    // Neither of these two signals may exit: the call runs in the test process, which would end
    // with it.
    on_signal(SIGHUP);
    on_signal(SIGUSR1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("SIGHUP received"));
}

TEST_F(StartupTest, ExitLogsTheSignal)
{
    // Set before the child starts, so the child inherits the level.
    opt_log_level = LOG_LEVEL_INFO;
    EXPECT_EXIT(
        {
            setvbuf(stdout, nullptr, _IONBF, 0);
            on_signal(SIGTERM);
        },
        testing::ExitedWithCode(0), HasSubstr("SIGTERM received, exiting"));
}

class VersionTest : public CoreTest {
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // These texts are global and would otherwise carry over from an earlier test.
        g_miner_compiletime.clear();
        g_miner_type.clear();
        // The process id keeps test processes that run at the same time from sharing one file.
        path = std::filesystem::temp_directory_path() / ("talvern_ver_" + std::to_string(getpid()));
    }
    void TearDown() override
    {
        // Removing a file that is already gone is no error, which matters because one test deletes
        // it itself.
        std::filesystem::remove(path);
        CoreTest::TearDown();
    }
    std::filesystem::path path;
};

TEST_F(VersionTest, FileWithCrLfLines)
{
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before it is read. The first line is the compile time and the second the type;
    // neither may keep its carriage return.
    std::ofstream(path) << "Thu Aug 1 10:00:00 CST 2019\r\nGRIN29\r\n";
    opt_version_path = path.c_str();
    testing::internal::CaptureStdout();
    read_version_file();
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Miner compile time: Thu Aug 1 10:00:00 CST 2019 type: GRIN29"));
    EXPECT_EQ(g_miner_compiletime, "Thu Aug 1 10:00:00 CST 2019");
    EXPECT_EQ(g_miner_type, "GRIN29");
}

TEST_F(VersionTest, FileWithoutNewlineAndMissingFile)
{
    std::ofstream(path) << "only a date";
    opt_version_path = path.c_str();
    testing::internal::CaptureStdout();
    read_version_file();
    EXPECT_EQ(g_miner_compiletime, "only a date");
    EXPECT_EQ(g_miner_type, "");

    // The capture is still open, so the text checked below holds the output of both reads.
    std::filesystem::remove(path);
    read_version_file();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Open miner version file " + path.string() + " error"));
    EXPECT_THAT(out, HasSubstr("Miner compile time: only a date type: "));
}

TEST_F(VersionTest, FakeVersionAndMinerVersion)
{
    make_fake_version(ALGO_VBK);
    EXPECT_EQ(g_miner_compiletime, "Jul 12 2019 19:20:25");
    EXPECT_EQ(g_miner_type, "");
    make_fake_version(ALGO_GRIN29);
    EXPECT_EQ(g_miner_type, "GRIN29");
    // The low part, 2, comes first in the text and the 3 above it second, giving 2.3.
    set_miner_version(0x00030002);
    EXPECT_EQ(g_miner_version, "2.3-1.0.0");
    EXPECT_THAT(build_text(), testing::StartsWith("1.0.0_release_clean_(no_"));
    EXPECT_THAT(build_text(), testing::EndsWith("_Jul 12 2019 19:20:25"));
}

TEST(ThreadQueue, PushPopFreezeAndTimeout)
{
    auto tq = tq_new();
    int a = 1, b = 2;
    EXPECT_TRUE(tq_push(tq.get(), &a));
    EXPECT_TRUE(tq_push(tq.get(), &b));
    // Without a deadline a pop has no time limit, so both items are pushed first. They come out in
    // the order they went in, as the same pointers.
    EXPECT_EQ(tq_pop(tq.get(), std::nullopt), &a);
    EXPECT_EQ(tq_pop(tq.get(), std::nullopt), &b);
    // The deadline is a point in time on the steady clock, not a duration. The queue is empty by
    // now, so the pop gives null once it passes.
    auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    EXPECT_EQ(tq_pop(tq.get(), soon), nullptr);
    // A frozen queue refuses a push and reports false until it is thawed.
    tq_freeze(tq.get());
    EXPECT_FALSE(tq_push(tq.get(), &a));
    tq_thaw(tq.get());
    EXPECT_TRUE(tq_push(tq.get(), &a));
}

TEST(ThreadNames, RoleIsCutToTenCharacters)
{
    std::string name;
    // Naming acts on the calling thread, so a short-lived one is used and the test runner keeps
    // its name. The join comes before name is read. The first ten characters, work_gener, are kept
    // and the index is added.
    std::thread([&] { name = name_thread("work_generator_thread", 0); }).join();
    EXPECT_EQ(name, "work_gener_0");
    std::thread([&] {
        RenameThread("averyveryverylongname");
        // Linux thread names hold 15 characters and a terminator, and a smaller buffer makes the
        // call fail. The prefix rv@ takes three, leaving twelve for the name.
        char buf[16];
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
    }).join();
    EXPECT_EQ(name, "rv@averyveryver");
}

} // namespace
