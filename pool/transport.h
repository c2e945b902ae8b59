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
// How long name resolution and connect together may take (seconds). 30 in
// the daemon; tests shorten it.
extern std::atomic<int> stratum_connect_limit_s;

// Host and port of "host:port..." (the text after the scheme). 1 when both
// were found; a port text that is not a clean number is logged but still
// used, cut to 16 bits.
int get_server_port_from_url(const char *text, std::string &host, uint16_t &port);

// The result of the last option call.
int keep_sockalive(int fd);

// True when connected. Only "stratum+tcp://" URLs are accepted. Gives up
// after stratum_connect_limit_s (logged) or on a stop request of the pool
// threads.
bool stratum_connect(pool *p);
void stratum_disconnect(pool *p);

// Sends `text` and a line feed. A socket that is not writable at once
// fails the send with nothing sent. Once part of the line is out, the rest
// is sent with a wait of at most stratum_recv_line_limit_s; when that fails
// the connection is shut down, never left with half a line. True when
// everything was sent.
bool send_line(int sock, const char *text);
bool stratum_send_line(pool *p, const char *text);
// After a successful login on the pool's stratum thread: the connection
// takes shares from now on (until it is closed).
void stratum_mark_logged_in(pool *p);
// Sends a share line like stratum_send_line, but only into a connection
// whose login has completed; false, with nothing sent, otherwise.
bool stratum_send_share_line(pool *p, const char *text);

// True when the socket turns readable within `seconds`.
bool socket_full(int sock, int seconds);
// True at once when a received byte is buffered, else as socket_full.
bool stratum_socket_full(pool *p, int seconds);

// One line from the pool, without its newline; nullopt on a failure or
// time-out (the caller treats that as a lost connection).
std::optional<std::string> stratum_recv_line(pool *p);

// Whether the first buffered line is longer than SOCKBUF_LIMIT; such a
// line is logged with the pool and its size and dropped with the rest of
// the buffer (the caller then gives the connection up).
bool stratum_line_too_long(pool *p);

// The end of both receive paths: takes the line off the buffer (all of it
// when the wait for a newline ran out), with its messages.
std::optional<std::string> stratum_take_line(pool *p, bool wait_ran_out);

// The host part of the pool's stratum URL (after the 14-character scheme),
// or nullopt when the URL does not parse; logs nothing.
std::optional<std::string> stratum_url_host(const pool *p);
