// Certificates made at test time: a CA and server certificates it signs,
// written where OpenSSL's SSL_CERT_FILE can point.
#pragma once

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

namespace test_pool {

struct evp_pkey_free_t {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_free_t {
    void operator()(X509 *c) const { X509_free(c); }
};
struct ssl_ctx_free_t {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, evp_pkey_free_t>;
using x509_ptr = std::unique_ptr<X509, x509_free_t>;
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free_t>;

struct test_cert {
    pkey_ptr key;
    x509_ptr cert;
};

// Builds the extension from OpenSSL's configuration-text form of `value`. The context supplies the
// certificates that some values refer to: "hash" reads the public key of `cert`, "keyid" reads the
// key identifier of `issuer`. Both must therefore be filled in before the call.
inline bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension built here is freed whether or not adding it
    // worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `cn`, signed by `issuer` (self-signed when null). A CA
// gets the CA constraints; a server certificate gets `san` as its subject
// alternative names (e.g. "DNS:localhost" or "IP:127.0.0.1").
inline test_cert make_cert(const char *cn, const test_cert *issuer, bool ca, const char *san,
                           long serial)
{
    test_cert out;
    out.key.reset(EVP_EC_gen("P-256"));
    out.cert.reset(X509_new());
    X509 *c = out.cert.get();
    // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from an hour ago, so a small clock difference does not matter, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24);
    X509_set_pubkey(c, out.key.get());
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name has to be set before it is
    // copied into the issuer field below.
    X509 *issuer_cert = issuer ? issuer->cert.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
    if (ca) {
        add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(c, issuer_cert, NID_subject_key_identifier, "hash");
    } else {
        add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(c, issuer_cert, NID_subject_alt_name, san);
        add_ext(c, issuer_cert, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would make it invalid.
    X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
    return out;
}

inline bool write_cert_pem(const test_cert &cert, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = PEM_write_X509(f, cert.cert.get()) == 1;
    fclose(f);
    return ok;
}

// A TLS server context presenting `leaf`.
inline ssl_ctx_ptr server_context(const test_cert &leaf)
{
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references to certificate and key, so it may outlive `leaf`.
    SSL_CTX_use_certificate(ctx.get(), leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.get());
    return ctx;
}

} // namespace test_pool
