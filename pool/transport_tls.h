// The TLS-wrapped form of the pool line layer (the beam dialect's).
#pragma once

#include <optional>
#include <string>

struct pool;
struct ssl_st;

// The pool's TLS client context, created on first use and kept. It trusts
// the system's certificate store (or what SSL_CERT_FILE / SSL_CERT_DIR name)
// and verifies the peer. True when the pool has one.
bool stratum_tls_context_create(pool *p);
// A new TLS connection over the connected socket; the pool's certificate
// chain and the host name of its URL are verified. True when established.
bool stratum_tls_handshake(pool *p);

// stratum_connect, then the context, then the handshake.
bool stratum_connect_beam(pool *p);

bool send_line_ssl(ssl_st *ssl, const char *text);
bool stratum_send_line_ssl(pool *p, const char *text);
// stratum_send_share_line over TLS: only into a logged-in connection.
bool stratum_send_share_line_ssl(pool *p, const char *text);
std::optional<std::string> stratum_recv_line_ssl(pool *p);
