// The allow list and the access groups. Entries hold IPv6 addresses and
// masks; an IPv4 address is kept in its mapped form, so one comparison over
// 16 bytes serves both families.
#include "api/api_access.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>

#include "api/api_cmds.h"
#include "core/settings.h"

// Turns the text settings for groups and allowed addresses into tables, then answers two questions
// from them: may this client connect, and may its group run this command. The groups have to be
// built first, because the allow-list parser looks in apigroups to decide whether an entry's
// letter counts. A client check walks the parsed list and hands back the group of the entry that
// matched, and that letter is what the command check looks up in apigroups.
std::vector<ip_access_entry> ipaccess;
std::array<std::string, 26> apigroups;
std::string opt_api_groups;

namespace {

constexpr const char *ALL_ADDRESSES = "0/0";

bool parse_ipv6(const std::string &text, std::array<uint8_t, 16> &out)
{
    in6_addr a;
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1)
        return false;
    memcpy(out.data(), &a, 16);
    return true;
}

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

bool same_name(const char *a, const std::string &b)
{
    return strcasecmp(a, b.c_str()) == 0;
}

// Expects a list that already begins with a bar. Adding pool to | gives |pool|; pools is then not
// found as |pools| and makes |pool|pools|.
void add_unique(std::string &list, const char *name)
{
    std::string bar = std::string("|") + name + "|";
    if (list.find(bar) == std::string::npos)
        list += std::string(name) + "|";
}

// A decimal number at the start of the text, as a C library reads it:
// digits after an optional sign, anything else ends it; no digits give 0.
long leading_number(const std::string &text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++)
        if (value < 100000) // far past every valid prefix; stops overflow
            value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

} // namespace

// False can leave the table half built: the slots are emptied first, groups ahead of the bad
// definition stay, and R is filled at the very end.
bool api_build_groups(const std::string &definitions)
{
    for (std::string &slot : apigroups)
        slot.clear();

    std::stringstream defs(definitions);
    std::string def;
    while (std::getline(defs, def, ',')) {
        if (def.size() < 2 || def[1] != ':' || !isalpha(static_cast<unsigned char>(def[0])))
            return false;
        char letter = static_cast<char>(toupper(static_cast<unsigned char>(def[0])));
        if (letter == 'W' || letter == 'R' || !apigroups[letter - 'A'].empty())
            return false;
        // Even without names the list is a lone bar, so the slot counts as defined and a second
        // use of the letter is refused.
        std::string list = "|";
        std::stringstream names(def.substr(2));
        std::string name;
        while (std::getline(names, name, ':')) {
            if (name == "*") {
                for (const api_command &c : api_commands())
                    if (!c.privileged)
                        add_unique(list, c.name);
                continue;
            }
            const api_command *found = nullptr;
            for (const api_command &c : api_commands())
                if (same_name(c.name, name))
                    found = &c;
            if (!found)
                return false;
            // The table's spelling is stored, because api_group_allows compares case-sensitively
            // while definitions may be typed in any case.
            add_unique(list, found->name);
        }
        apigroups[letter - 'A'] = list;
    }

    std::string readonly = "|";
    for (const api_command &c : api_commands())
        if (!c.privileged)
            readonly += std::string(c.name) + "|";
    apigroups['R' - 'A'] = readonly;
    return true;
}

size_t api_parse_allow_list(const std::string &allow) { return api_parse_allow_list(allow, ipaccess); }

size_t api_parse_allow_list(const std::string &allow, std::vector<ip_access_entry> &out)
{
    out.clear();
    std::stringstream entries(allow);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        size_t start = entry.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        entry.erase(0, start);

        ip_access_entry e;
        if (entry.size() >= 2 && isalpha(static_cast<unsigned char>(entry[0])) && entry[1] == ':') {
            char letter = static_cast<char>(toupper(static_cast<unsigned char>(entry[0])));
            // A letter without a built group is ignored and the entry stays in R.
            if (letter == 'W' || !apigroups[letter - 'A'].empty())
                e.group = letter;
            entry.erase(0, 2);
        }

        // The zero mask and zero address of a fresh entry match every client whose address parses.
        if (entry == ALL_ADDRESSES) {
            out.push_back(e);
            continue;
        }

        std::string address = entry;
        long prefix = 128;
        bool ipv6 = false;
        size_t slash = entry.find('/');
        if (slash != std::string::npos)
            address = entry.substr(0, slash);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
            ipv6 = true;
            address = address.substr(1, address.size() - 2);
        } else {
            address = "::ffff:" + address;
        }
        if (slash != std::string::npos) {
            // An IPv4 prefix counts from bit 96 of the mapped form, so /24 becomes 120. Lengths 1
            // to 32 thus give 97 to 128; a length of 0 or one without digits drops the entry.
            prefix = leading_number(entry.substr(slash + 1));
            if (!ipv6)
                prefix += 96;
            if (prefix < (ipv6 ? 1 : 97) || prefix > 128)
                continue;
        }
        // Sets the leading bits one by one: for 100, bytes 0 to 11 become 0xFF and byte 12 becomes
        // 0xF0.
        for (long bit = 0; bit < prefix; bit++)
            e.mask[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80u >> (bit % 8));

        if (!parse_ipv6(address, e.address))
            continue;
        // Host bits are dropped here, so a last byte of 77 under /24 is kept as 0. The client
        // check relies on this and masks the client's side alone.
        for (size_t i = 0; i < 16; i++)
            e.address[i] &= e.mask[i];
        out.push_back(e);
    }
    return out.size();
}

bool api_check_client(const sockaddr *address, socklen_t length, std::string &client_text,
                      char &group, bool have_allow)
{
    return api_check_client(address, length, client_text, group, have_allow, ipaccess);
}

bool api_check_client(const sockaddr *address, socklen_t length, std::string &client_text,
                      char &group, bool have_allow, const std::vector<ip_access_entry> &list)
{
    char host[NI_MAXHOST];
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        host[0] = '\0';
    // 45 characters hold the longest IPv6 text form. A failed lookup leaves the text empty, which
    // does not parse.
    client_text.assign(host, strnlen(host, 45));
    group = 'R';

    std::string compared = client_text;
    // A link-local client carries its interface after "%", which is no
    // part of the address.
    if (size_t scope = compared.find('%'); scope != std::string::npos)
        compared.erase(scope);
    if (address->sa_family == AF_INET)
        compared = "::ffff:" + compared;
    std::array<uint8_t, 16> client{};
    bool parsed = parse_ipv6(compared, client);

    if (have_allow) {
        if (!parsed)
            return false;
        // The first match decides the group, so a narrow entry must stand before a wider one that
        // also covers it. An empty list refuses everyone.
        for (const ip_access_entry &e : list) {
            bool match = true;
            for (size_t i = 0; i < 16 && match; i++)
                match = (client[i] & e.mask[i]) == e.address[i];
            if (match) {
                group = e.group;
                return true;
            }
        }
        return false;
    }
    // Without an allow list the client keeps group R; unless remote access is on, only the local
    // host passes.
    if (opt_api_remote)
        return true;
    static const std::array<uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
    return client_text == "127.0.0.1" || (parsed && client == loopback6);
}

bool api_group_allows(char group, const char *command)
{
    if (group == 'W')
        return true;
    // Guards the index below: any other character would fall outside the 26 slots.
    if (!is_upper_letter(group))
        return false;
    const std::string &list = apigroups[group - 'A'];
    return list.find(std::string("|") + command + "|") != std::string::npos;
}
