// Tests of the command line and configuration files: pools filled in order,
// credentials hidden, accepted and refused values, and the usage exit.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <jansson.h>

#include "core_fixture.h"

namespace {

class OptionsTest : public CoreTest {
  protected:
    void scan(std::vector<std::string> args)
    {
        argv_ = std::make_unique<fake_argv>(std::move(args));
        scan_command_line(argv_->argc(), argv_->argv());
    }
    void apply_json(const char *text)
    {
        json_error_t err;
        json_t *v = json_loads(text, 0, &err);
        ASSERT_NE(v, nullptr) << err.text;
        parse_config(v, nullptr);
        json_decref(v);
    }
    std::unique_ptr<fake_argv> argv_;
};

const char *const HINT = "Try `TALVERN_MINER --help' for more information.\n";

TEST_F(OptionsTest, RepeatedUrlUserPassFillPoolsInOrder)
{
    scan({"-o", "10.0.0.1:3333", "-o", "stratum+tcp://b.example:4444", "-u", "u0", "-u", "u1",
          "-p", "p0", "-p", "p1"});
    ASSERT_EQ(total_pools, 2);
    EXPECT_EQ(pools[0]->rpc_url, "stratum+tcp://10.0.0.1:3333");
    EXPECT_STREQ(pools[0]->short_url_text(), "10.0.0.1:3333");
    EXPECT_EQ(pools[1]->rpc_url, "stratum+tcp://b.example:4444");
    EXPECT_EQ(*pools[0]->rpc_user, "u0");
    EXPECT_EQ(*pools[1]->rpc_user, "u1");
    EXPECT_EQ(*pools[0]->rpc_pass, "p0");
    EXPECT_EQ(*pools[1]->rpc_pass, "p1");
    EXPECT_TRUE(pools[0]->has_stratum);
}

TEST_F(OptionsTest, CredentialsInUrlAreTakenAndHiddenFromProcessList)
{
    scan({"--url=stratum+tcp://alice:s3cret@pool.example:3333"});
    ASSERT_EQ(total_pools, 1);
    EXPECT_EQ(*pools[0]->rpc_user, "alice");
    EXPECT_EQ(*pools[0]->rpc_pass, "s3cret");
    EXPECT_EQ(*pools[0]->rpc_userpass, "alice:s3cret");
    EXPECT_EQ(pools[0]->rpc_url, "stratum+tcp://pool.example:3333");
    const std::string &raw = argv_->raw(0);
    EXPECT_STREQ(raw.c_str(), "--url=stratum+tcp://alice:x@pool.example:3333");
    EXPECT_EQ(raw.find("s3cret"), std::string::npos);
    EXPECT_EQ(raw.find("cret"), std::string::npos) << "no tail of the password may remain";
}

TEST_F(OptionsTest, UserAloneInUrl)
{
    scan({"-o", "stratum+tcp://bob@h:1"});
    EXPECT_EQ(*pools[0]->rpc_user, "bob");
    EXPECT_FALSE(pools[0]->rpc_pass.has_value());
    EXPECT_EQ(pools[0]->rpc_url, "stratum+tcp://h:1");
}

TEST_F(OptionsTest, PasswordOptionIsHidden)
{
    scan({"-o", "h:1", "-u", "w", "-p", "hunter2"});
    EXPECT_EQ(*pools[0]->rpc_pass, "hunter2");
    EXPECT_EQ(argv_->raw(5), std::string("x\0\0\0\0\0\0", 7));
}

TEST_F(OptionsTest, UserpassThenUserIsRefused)
{
    testing::internal::CaptureStdout();
    scan({"-o", "h:1", "-O", "first:pw", "-u", "second"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Use only user + pass or userpass, but not both"), std::string::npos);
    EXPECT_EQ(*pools[0]->rpc_user, "first");
    EXPECT_EQ(*pools[0]->rpc_pass, "pw");
    EXPECT_EQ(argv_->raw(3), std::string("firstx\0\0", 8));
}

TEST_F(OptionsTest, UserpassWithoutColon)
{
    scan({"-o", "h:1", "-O", "solo"});
    EXPECT_EQ(*pools[0]->rpc_user, "solo");
    EXPECT_EQ(*pools[0]->rpc_pass, "");
    EXPECT_EQ(argv_->raw(3), "solo");
}

TEST_F(OptionsTest, UserpassOfOnlyColonsLeavesUserUnset)
{
    testing::internal::CaptureStdout();
    scan({"-o", "h:1", "-O", ":::"});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to find : delimited user info"),
              std::string::npos);
    EXPECT_FALSE(pools[0]->rpc_user.has_value());
}

TEST_F(OptionsTest, UnknownSchemeKeepsSlotUrlEmpty)
{
    testing::internal::CaptureStderr();
    scan({"-o", "ftp://h:1"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown protocol -- 'ftp://h:1'\n");
    ASSERT_EQ(total_pools, 1);
    EXPECT_TRUE(pools[0]->rpc_url.empty());
}

TEST_F(OptionsTest, EmptyHostIsInvalid)
{
    testing::internal::CaptureStderr();
    scan({"-o", "u:p@"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid URL -- 'u:x@'\n");
    EXPECT_TRUE(pools[0]->rpc_url.empty());
}

TEST_F(OptionsTest, AcceptedValues)
{
    struct {
        std::vector<std::string> args;
        std::function<bool()> holds;
    } cases[] = {
        {{"-a", "AE"}, [] { return opt_algo == ALGO_AE; }},
        {{"--algo=Vbk"}, [] { return opt_algo == ALGO_VBK; }},
        {{"-r", "-1"}, [] { return opt_retries == -1; }},
        {{"-r", "9999"}, [] { return opt_retries == 9999; }},
        {{"-T", "99999"}, [] { return opt_timeout == 99999; }},
        {{"-R", "1"}, [] { return opt_fail_pause == 1; }},
        {{"-s", "12abc"}, [] { return opt_scantime == 12; }},
        {{"--cpu-affinity", "0x3"}, [] { return opt_affinity == 3; }},
        {{"--cpu-affinity", "0x10"}, [] { return opt_affinity == -1; }},
        {{"--cpu-affinity", "-5"}, [] { return opt_affinity == -1; }},
        {{"--cpu-priority", "5"}, [] { return opt_priority == 5; }},
        {{"-m", "4"}, [] { return opt_diff_factor == 0.25; }},
        {{"-f", "2.5"}, [] { return opt_diff_factor == 2.5; }},
        {{"-b", "0"}, [] { return opt_api_port == 0; }},
        {{"-b", "192.168.1.0/24:4029"},
         [] { return opt_api_allow == "192.168.1.0/24" && opt_api_port == 4029; }},
        {{"-b", ":4030"}, [] { return opt_api_allow.empty() && opt_api_port == 4030; }},
        {{"-b", "10.0.0.1"}, [] { return opt_api_allow == "10.0.0.1" && opt_api_port == 4028; }},
        {{"-D"}, [] { return opt_debug && opt_log_level == LOG_LEVEL_DEBUG; }},
        {{"-B"}, [] { return opt_background && !use_colors; }},
        {{"-S"}, [] { return use_syslog && !use_colors; }},
        {{"-C", "-P", "-q"}, [] { return opt_protocol && opt_quiet; }},
        {{"--no-extranonce", "--no-redirect"}, [] { return !opt_extranonce && !opt_redirect; }},
        {{"--version-file", "/tmp/v"},
         [] { return opt_version_path && std::string(opt_version_path) == "/tmp/v"; }},
    };
    for (auto &c : cases) {
        reset_core_state();
        use_colors = true;
        scan(c.args);
        EXPECT_TRUE(c.holds()) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    }
}

class OptionErrorTest : public OptionsTest,
                        public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(OptionErrorTest, EndsWithUsageHintAndStatus1)
{
    EXPECT_EXIT(scan(GetParam()), testing::ExitedWithCode(1), testing::HasSubstr(HINT));
}

INSTANTIATE_TEST_SUITE_P(
    BadOptions, OptionErrorTest,
    testing::Values(std::vector<std::string>{"-a", "beam2"}, std::vector<std::string>{"-r", "-2"},
                    std::vector<std::string>{"-T", "100000"}, std::vector<std::string>{"-T", "0"},
                    std::vector<std::string>{"-R", "0"}, std::vector<std::string>{"-s", "10000"},
                    std::vector<std::string>{"--cpu-priority", "6"},
                    std::vector<std::string>{"-f", "0"}, std::vector<std::string>{"-m", "0"},
                    std::vector<std::string>{"--cert", "c.pem"},
                    std::vector<std::string>{"--show-diff"}, std::vector<std::string>{"--hide-diff"},
                    std::vector<std::string>{"--pools", "x"}, std::vector<std::string>{"-x", "1"},
                    std::vector<std::string>{"--nope"}, std::vector<std::string>{"-o"},
                    std::vector<std::string>{"-o", "h:1", "stray"},
                    // Ports outside 1-65535 or not a number, which a 16-bit
                    // port would silently wrap or take as "any port".
                    std::vector<std::string>{"-o", "127.0.0.1:105637"},
                    std::vector<std::string>{"-o", "h:-1"}, std::vector<std::string>{"-o", "h:0"},
                    std::vector<std::string>{"-o", "h:abc"}, std::vector<std::string>{"-o", "h:"},
                    std::vector<std::string>{"-o", "stratum+tcp://u:p@h:65536"},
                    std::vector<std::string>{"-o", "h:3333/path"}));

TEST_F(OptionsTest, PortsInRangeAndMissingPortsAreTaken)
{
    // A missing port or host is not an option error: the pool is simply
    // unusable, which start-up reports after its wait.
    scan({"-o", "h:1", "-o", "stratum+tcp://h:65535", "-o", "h", "-o", "stratum+tcp://"});
    ASSERT_EQ(total_pools, 4);
    EXPECT_EQ(pools[0]->rpc_url, "stratum+tcp://h:1");
    EXPECT_EQ(pools[1]->rpc_url, "stratum+tcp://h:65535");
    EXPECT_EQ(pools[2]->rpc_url, "stratum+tcp://h");
    EXPECT_EQ(pools[3]->rpc_url, "stratum+tcp://");
}

TEST_F(OptionsTest, BadPortIsNamed)
{
    EXPECT_EXIT(scan({"-o", "127.0.0.1:105637"}), testing::ExitedWithCode(1),
                testing::HasSubstr("invalid port -- '127.0.0.1:105637'\n"));
}

TEST_F(OptionsTest, StrayArgumentIsNamed)
{
    EXPECT_EXIT(scan({"-o", "h:1", "stray"}), testing::ExitedWithCode(1),
                testing::HasSubstr("talvern: unsupported non-option argument -- 'stray'\n"));
}

TEST_F(OptionsTest, UnknownAlgoIsLogged)
{
    EXPECT_EXIT(
        {
            setvbuf(stdout, nullptr, _IONBF, 0);
            scan({"-a", "beam2"});
        },
        testing::ExitedWithCode(1), testing::HasSubstr("Unknown algo parameter 'beam2'"));
}

TEST_F(OptionsTest, HelpPrintsUsageAndExits0)
{
    EXPECT_EXIT(scan({"-h"}), testing::ExitedWithCode(0), testing::_);
}

TEST_F(OptionsTest, ConfigObjectWithPoolsArray)
{
    apply_json(R"({"algo": "vbk", "pools": [{"url": "h:1", "user": "w"}], "debug": true})");
    EXPECT_EQ(opt_algo, ALGO_VBK);
    ASSERT_EQ(total_pools, 1);
    EXPECT_EQ(pools[0]->rpc_url, "stratum+tcp://h:1");
    EXPECT_EQ(*pools[0]->rpc_user, "w");
    EXPECT_EQ(opt_log_level, LOG_LEVEL_DEBUG);
}

TEST_F(OptionsTest, ConfigPoolsAsTextIsUsageError)
{
    EXPECT_EXIT(apply_json(R"({"algo": "vbk", "pools": "h:1", "debug": true})"),
                testing::ExitedWithCode(1), testing::HasSubstr(HINT));
}

TEST_F(OptionsTest, ConfigNumbersAreFormattedForTheOption)
{
    apply_json(R"({"retries": 5.5, "timeout": 42})");
    EXPECT_EQ(opt_retries, 5);
    EXPECT_EQ(opt_timeout, 42);
}

TEST_F(OptionsTest, ConfigBadValueTypesAreLoggedAndSkipped)
{
    opt_log_level = LOG_LEVEL_DEBUG;
    testing::internal::CaptureStdout();
    apply_json(R"({"algo": true, "url": [1, {"url": "h:2", "user": "w"}], "debug": false})");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("JSON option algo invalid"), std::string::npos);
    EXPECT_NE(out.find("JSON url array value invalid"), std::string::npos);
    EXPECT_EQ(total_pools, 1);
    EXPECT_FALSE(opt_quiet);
    EXPECT_FALSE(opt_debug);
    opt_log_level = LOG_LEVEL_NOTICE;
}

TEST_F(OptionsTest, ConfigSwitchWithAValueOtherThanTrueOrFalseIsRefused)
{
    // "yes" would otherwise be dropped without a word, the switch left off.
    for (const char *value : {"\"yes\"", "1", "null"})
        EXPECT_EXIT(apply_json(("{\"quiet\": " + std::string(value) + "}").c_str()),
                    testing::ExitedWithCode(1),
                    testing::HasSubstr("invalid value for \"quiet\" in a configuration file"))
            << value;
}

TEST_F(OptionsTest, BadValuesAreNamedWithTheReason)
{
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-r", "abc"}, "invalid value for --retries -- 'abc' (not a number)"},
        {{"-R", "-5"}, "invalid value for --retry-pause -- '-5' (out of range 1 to 9999)"},
        {{"-T", "99999999999999999999"}, "--timeout -- '99999999999999999999' (out of range"},
        {{"-f", "0"}, "invalid value for --diff-factor -- '0'"},
        {{"-m", "inf"}, "invalid value for --diff-multiplier -- 'inf'"},
        {{"-b", "+3399"}, "invalid value for --api-bind -- '+3399'"},
        {{"-b", ":70000"}, "invalid value for --api-bind -- ':70000'"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(scan(c.args), testing::ExitedWithCode(1), testing::HasSubstr(c.message))
            << c.args[0] << " " << c.args[1];
}

TEST_F(OptionsTest, ApiPortsInRangeAreTaken)
{
    for (const auto &[arg, port] : std::vector<std::pair<std::string, int>>{
             {"0", 0}, {"3399", 3399}, {"65535", 65535}, {"127.0.0.1:4029", 4029}}) {
        reset_core_state();
        scan({"-b", arg});
        EXPECT_EQ(opt_api_port, port) << arg;
    }
}

TEST_F(OptionsTest, ConfigFileErrorsAreReportedAndStartupGoesOn)
{
    auto dir = std::filesystem::temp_directory_path() / ("talvern_opt_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto bad = dir / "bad.json";
    std::ofstream(bad) << "{\n  \"algo\": \"vbk\",\n  oops\n}\n";
    testing::internal::CaptureStderr();
    scan({"-c", bad.string(), "-a", "ae"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(bad.string() + ":3: "), std::string::npos) << err;
    EXPECT_EQ(opt_algo, ALGO_AE);

    testing::internal::CaptureStderr();
    parse_arg('c', const_cast<char *>((dir / "missing.json").c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing.json"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST_F(OptionsTest, NestedAndSelfIncludingConfigFiles)
{
    auto dir = std::filesystem::temp_directory_path() / ("talvern_nest_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto inner = dir / "inner.json";
    auto outer = dir / "outer.json";
    auto loop = dir / "loop.json";
    auto ping = dir / "ping.json";
    auto pong = dir / "pong.json";
    std::ofstream(inner) << R"({"url": "h:9", "user": "inner"})";
    std::ofstream(outer) << "{\"algo\": \"beam\", \"config\": \"" << inner.string() << "\"}";
    std::ofstream(loop) << "{\"config\": \"" << loop.string()
                        << "\", \"url\": \"h:7\", \"user\": \"loop\"}";
    // Two files that include each other, the second through another spelling
    // of the first's path.
    std::ofstream(ping) << "{\"config\": \"" << pong.string()
                        << "\", \"url\": \"h:8\", \"user\": \"ping\"}";
    std::ofstream(pong) << "{\"config\": \"" << (dir / "." / "ping.json").string()
                        << "\", \"url\": \"h:6\", \"user\": \"pong\"}";

    scan({"-c", outer.string()});
    EXPECT_EQ(opt_algo, ALGO_BEAM);
    ASSERT_EQ(total_pools, 1);
    EXPECT_EQ(*pools[0]->rpc_user, "inner");

    const struct {
        std::filesystem::path file;
        std::vector<std::string> users; // of the pools added, in order
    } cycles[] = {{loop, {"loop"}}, {ping, {"pong", "ping"}}};
    for (const auto &c : cycles) {
        reset_core_state();
        testing::internal::CaptureStdout();
        parse_arg('c', const_cast<char *>(c.file.c_str()));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("includes itself, not loaded again"), std::string::npos) << out;
        ASSERT_EQ(total_pools, static_cast<int>(c.users.size())) << c.file;
        for (size_t i = 0; i < c.users.size(); ++i)
            EXPECT_EQ(*pools[i]->rpc_user, c.users[i]) << c.file;
    }

    // The same file named twice on the command line adds its pool once.
    reset_core_state();
    testing::internal::CaptureStdout();
    scan({"-c", inner.string(), "-c", (dir / "." / "inner.json").string()});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("already loaded, not loaded again"), std::string::npos) << out;
    EXPECT_EQ(total_pools, 1);
    std::filesystem::remove_all(dir);
}

TEST_F(OptionsTest, DefaultConfigSearch)
{
    auto home = std::filesystem::temp_directory_path() / ("talvern_home_" + std::to_string(getpid()));
    auto bindir = home / "bin";
    std::filesystem::create_directories(home / ".dravenor");
    std::filesystem::create_directories(bindir);
    std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    std::string argv0 = (bindir / "talvern").string();
    char buf[4096];

    get_defconfig_path(buf, sizeof buf, argv0.c_str());
    EXPECT_STREQ(buf, "");

    std::ofstream(bindir / "dravenor-conf.json") << "{}";
    get_defconfig_path(buf, sizeof buf, argv0.c_str());
    EXPECT_EQ(std::string(buf), (bindir / "dravenor-conf.json").string());

    // The backslash-named file that older releases looked for still counts,
    // ahead of the program's directory...
    std::string legacy = home.string() + "\\.dravenor\\dravenor-conf.json";
    std::ofstream(legacy) << "{}";
    get_defconfig_path(buf, sizeof buf, argv0.c_str());
    EXPECT_EQ(std::string(buf), legacy);

    // ...and the file in the home directory comes first of all.
    std::ofstream(home / ".dravenor" / "dravenor-conf.json") << "{}";
    get_defconfig_path(buf, sizeof buf, argv0.c_str());
    EXPECT_EQ(std::string(buf), (home / ".dravenor" / "dravenor-conf.json").string());

    // Cut to the buffer size.
    char small[8];
    get_defconfig_path(small, sizeof small, argv0.c_str());
    EXPECT_EQ(strlen(small), 7u);

    setenv("HOME", saved_home.c_str(), 1);
    std::filesystem::remove_all(home);
    std::filesystem::remove(legacy);
}

} // namespace
