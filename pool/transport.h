// The line layer under every pool protocol: newline-terminated texts over
// one TCP connection per pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

struct pool;

// How long one line read waits for the rest of a line (seconds); after that
// the buffered text is the line. 60 in the daemon; tests shorten it.
extern std::atomic<int> stratum_recv_line_limit_s;

// Host and port of "host:port..." (the text after the scheme). 1 when both
// were found; a port text that is not a clean number is logged but still
// used, cut to 16 bits.
int get_server_port_from_url(const char *text, std::string &host, uint16_t &port);

// The result of the last option call.
int keep_sockalive(int fd);

// True when connected. Only "stratum+tcp://" URLs are accepted.
bool stratum_connect(pool *p);
void stratum_disconnect(pool *p);

// Sends `text` and a line feed, without waiting for the socket to become
// writable. True when everything was sent.
bool send_line(int sock, const char *text);
bool stratum_send_line(pool *p, const char *text);

// True when the socket turns readable within `seconds`.
bool socket_full(int sock, int seconds);
// True at once when a received byte is buffered, else as socket_full.
bool stratum_socket_full(pool *p, int seconds);

// One line from the pool, without its newline; nullopt on a failure or
// time-out (the caller treats that as a lost connection).
std::optional<std::string> stratum_recv_line(pool *p);

// The end of both receive paths: takes the line off the buffer (all of it
// when the wait for a newline ran out), with its messages.
std::optional<std::string> stratum_take_line(pool *p, bool wait_ran_out);

// The host part of the pool's stratum URL (after the 14-character scheme),
// or nullopt when the URL does not parse; logs nothing.
std::optional<std::string> stratum_url_host(const pool *p);
