// Allow-list parsing, the access decision for IPv4 and IPv6 clients, and
// the access groups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "api/api_access.h"
#include "api/api_cmds.h"
#include "core/settings.h"

namespace {

// Allow-list text goes through the parser into the global ipaccess, and a client address built
// from text is then put to the access check, which reads that global. Group strings are built
// apart from this by api_build_groups and read back through apigroups and api_group_allows. All of
// this is process-wide state, so the fixture resets it around each test. Within a test the
// decisions depend on whichever list was parsed last.
struct client_addr {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

client_addr make_client(const char *text)
{
    client_addr c;
    if (strchr(text, ':')) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&c.storage);
        a->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
        // The length is that of the family's own structure, not of the larger storage around it.
        c.length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&c.storage);
        a->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1) << text;
        c.length = sizeof *a;
    }
    return c;
}

struct decision {
    bool accepted;
    char group;
    std::string text;
};

decision check(const char *client, bool have_allow)
{
    client_addr c = make_client(client);
    // '?' is no group letter, so a group the check left unset would fail the comparisons with 'R'
    // and 'W'.
    decision d{false, '?', ""};
    d.accepted = api_check_client(reinterpret_cast<const sockaddr *>(&c.storage), c.length, d.text,
                                  d.group, have_allow);
    return d;
}

class ApiAccess : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        opt_api_remote = false;
        ASSERT_TRUE(api_build_groups(""));
    }
    void TearDown() override
    {
        opt_api_remote = false;
        // Parsed entries outlive the test that made them unless they are cleared here.
        ipaccess.clear();
        api_build_groups("");
    }
};

TEST_F(ApiAccess, AllowListDecisions)
{
    struct {
        const char *allow;
        const char *client;
        bool accepted;
        char group;
    } cases[] = {
        {"10.0.0.0/8", "10.1.2.3", true, 'R'},
        {"10.0.0.0/8", "11.1.2.3", false, 'R'},
        {"192.168.1.7", "192.168.1.7", true, 'R'},
        {"192.168.1.7", "192.168.1.8", false, 'R'},
        {"192.168.1.0/24", "192.168.1.200", true, 'R'},
        {"192.168.1.0/31", "192.168.1.1", true, 'R'},
        {"192.168.1.0/32", "192.168.1.1", false, 'R'},
        {"0/0", "203.0.113.9", true, 'R'},
        {"0/0", "2001:db8::1", true, 'R'},
        {" \t10.0.0.1", "10.0.0.1", true, 'R'},
        {"1.2.3.4,,10.0.0.1", "10.0.0.1", true, 'R'},
        {"[2001:db8::]/32", "2001:db8:1::5", true, 'R'},
        {"[2001:db8::]/32", "2001:db9::5", false, 'R'},
        {"[::1]", "::1", true, 'R'},
        {"W:127.0.0.1", "127.0.0.1", true, 'W'},
        {"w:10.0.0.0/8", "10.9.9.9", true, 'W'},
        // A letter with no group defined leaves the default group.
        {"Q:10.0.0.0/8", "10.9.9.9", true, 'R'},
        // The first matching entry decides.
        {"10.0.0.0/8,W:10.1.0.0/16", "10.1.2.3", true, 'R'},
        // IPv4 entries are compared in mapped form: an IPv6 client of the
        // same mapped address matches.
        {"10.0.0.1", "::ffff:10.0.0.1", true, 'R'},
    };
    for (const auto &c : cases) {
        ASSERT_GT(api_parse_allow_list(c.allow), 0u) << c.allow;
        decision d = check(c.client, true);
        EXPECT_EQ(d.accepted, c.accepted) << c.allow << " / " << c.client;
        // For a refused client the table's group is only a filler and is not compared.
        if (c.accepted) {
            EXPECT_EQ(d.group, c.group) << c.allow << " / " << c.client;
        }
    }
}

TEST_F(ApiAccess, InvalidEntriesAreSkipped)
{
    struct {
        const char *allow;
        size_t valid;
    } cases[] = {
        {"", 0},
        {"not-an-address", 0},
        {"10.0.0.0/0", 0},   // a prefix below 1
        {"10.0.0.0/33", 0},  // past 128 once 96 is added
        {"10.0.0.0/32", 1},  // exactly 128
        {"[::]/129", 0},
        {"[::]/128", 1},
        {"10.0.0.0/x", 0},
        {"[2001:db8::1", 0}, // no closing bracket: read (and refused) as IPv4
        {"1.2.3.4,no.such,5.6.7.8", 2},
        {" , \t,", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(api_parse_allow_list(c.allow), c.valid) << c.allow;
}

TEST_F(ApiAccess, WithoutAllowListOnlyLoopbackUnlessRemote)
{
    struct {
        const char *client;
        bool remote;
        bool accepted;
    } cases[] = {
        {"127.0.0.1", false, true},   {"::1", false, true},         {"127.0.0.2", false, false},
        {"10.0.0.5", false, false},   {"2001:db8::1", false, false}, {"10.0.0.5", true, true},
        {"2001:db8::1", true, true},
    };
    for (const auto &c : cases) {
        opt_api_remote = c.remote;
        decision d = check(c.client, false);
        EXPECT_EQ(d.accepted, c.accepted) << c.client << " remote=" << c.remote;
        // Group and address text are filled in for refused clients too, so both are checked on
        // every row.
        EXPECT_EQ(d.group, 'R') << c.client;
        EXPECT_EQ(d.text, c.client);
    }
}

TEST_F(ApiAccess, ReadOnlyGroupListsTheUnprivilegedCommandsInOrder)
{
    std::string expected = "|";
    // The expected text comes from the command table itself, so a new unprivileged command needs
    // no change here unless it lands among the first seven.
    for (const api_command &c : api_commands())
        if (!c.privileged)
            expected += std::string(c.name) + "|";
    EXPECT_EQ(apigroups['R' - 'A'], expected);
    // rfind with position 0 is a prefix test; it pins the order, which the loop above would simply
    // copy from the table.
    EXPECT_EQ(expected.rfind("|version|config|devs|edevs|pools|summary|print|", 0), 0u);
    EXPECT_TRUE(api_group_allows('R', "summary"));
    EXPECT_FALSE(api_group_allows('R', "quit"));
    // The lookup is case-sensitive, unlike a group definition, which folds SUMMARY to summary.
    EXPECT_FALSE(api_group_allows('R', "Summary"));
    EXPECT_TRUE(api_group_allows('W', "quit"));
    EXPECT_FALSE(api_group_allows('Q', "summary"));
}

TEST_F(ApiAccess, GroupDefinitions)
{
    // SUMMARY and summary become one entry in its first place, giving "|summary|quit|". The star
    // stands for the unprivileged commands only, so B may use pools but not quit.
    ASSERT_TRUE(api_build_groups("A:SUMMARY:quit:summary,b:*"));
    EXPECT_EQ(apigroups['A' - 'A'], "|summary|quit|");
    EXPECT_TRUE(api_group_allows('B', "pools"));
    EXPECT_FALSE(api_group_allows('B', "quit"));

    // Among the refused forms are a missing colon, a digit as the group, a new definition of the
    // built-in W or R, and an unknown command name.
    const char *bad[] = {"A-summary", "1:summary", "W:summary", "R:summary", "A:x,A:summary",
                         "A:nosuchcommand"};
    for (const char *defs : bad)
        EXPECT_FALSE(api_build_groups(defs)) << defs;
}

} // namespace
