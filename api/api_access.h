// Who may talk to the API and what they may run: the allow list of
// addresses with prefix masks, and the access groups (W may run every
// command, R the read-only ones, other letters what their definition lists).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

struct ip_access_entry {
    std::array<uint8_t, 16> address{}; // IPv6; IPv4 as ::ffff:a.b.c.d; already masked
    std::array<uint8_t, 16> mask{};
    char group = 'R';
};

// The parsed allow list; empty when none is set or none of its entries was
// valid.
extern std::vector<ip_access_entry> ipaccess;
// One slot per letter A to Z: "|name|name|" or empty. W's slot is never
// consulted; R's is built from the read-only commands.
extern std::array<std::string, 26> apigroups;
// Group definitions ("X:cmd:cmd,Y:*"); no option sets them.
extern std::string opt_api_groups;

// Builds the group lists from the definitions. False when a definition is
// malformed, defines W, R or a letter twice, or names an unknown command.
bool api_build_groups(const std::string &definitions);

// Parses a comma-separated allow list into ipaccess; returns the number of
// valid entries.
size_t api_parse_allow_list(const std::string &allow);
// The same into a list of the caller's (the metrics endpoint keeps its own).
size_t api_parse_allow_list(const std::string &allow, std::vector<ip_access_entry> &out);

// The access decision for a client: fills its numeric address text and its
// group; false when it is refused. `have_allow` says whether an allow list
// is in force.
bool api_check_client(const sockaddr *address, socklen_t length, std::string &client_text,
                      char &group, bool have_allow);
// The same against the given allow list instead of the API's.
bool api_check_client(const sockaddr *address, socklen_t length, std::string &client_text,
                      char &group, bool have_allow, const std::vector<ip_access_entry> &list);

// Whether a client of this group may run the command.
bool api_group_allows(char group, const char *command);
