/*
 * Gives each QUIC endpoint a TLS 1.3 identity made from a raw Ed25519 key pair and checks the
 * peer's identity during the handshake. Credentials::make wraps the key in a self-signed
 * certificate and installs verify_peer, and the client and server factories build GnuTLS sessions
 * on those credentials. Each session stores the ngtcp2 connection ref as its session pointer,
 * which is how verify_peer finds the PeerCheck to consult. Sessions borrow the credentials and the
 * ref, so both must outlive them.
 */
#include "endpoint/quic_tls.hpp"

#include <ctime>
#include <cstring>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace quic::tls {

namespace {

// TLS 1.3 only, the QUIC-capable ciphers, and Ed25519 as the only signature scheme: a peer
// that cannot sign with an Ed25519 key fails the handshake.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(std::string_view what, int rv) {
    return fmt::format("{}: {}", what, gnutls_strerror(rv));
}

// The cast from user_data is unchecked, so whoever fills the ref must store exactly a PeerCheck
// pointer there, converted to that type before it becomes void*. A missing ref or missing
// user_data both give null.
PeerCheck* peer_of(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    return ref ? static_cast<PeerCheck*>(ref->user_data) : nullptr;
}

// Runs for the peer's certificate in both roles, inside the handshake: a peer that fails it
// never gets a connection.
int verify_peer(gnutls_session_t s) {
    PeerCheck* peer = peer_of(s);
    // With no PeerCheck there is nobody to decide or to record a reason, so the handshake fails.
    if (!peer) return GNUTLS_E_CERTIFICATE_ERROR;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) {
        peer->reject_certificate("peer presented no certificate");
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // A self-signed certificate has no chain above it, so a second certificate is refused before
    // anything is parsed.
    if (n != 1) {
        peer->reject_certificate(fmt::format("peer presented {} certificates, expected one", n));
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto key = check_self_signed(std::string(reinterpret_cast<const char*>(certs[0].data), certs[0].size));
    if (!key.ok()) {
        peer->reject_certificate(key.error());
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    std::string why;
    // check_self_signed only shows that the certificate is consistent with its own key. Whether
    // that key is welcome is decided here, and the text left in why becomes the recorded reason.
    if (!peer->accept_peer(key.value(), why)) {
        peer->reject_certificate(why);
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// The server refuses a client whose offered labels include none of its own.
int alpn_hook(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    gnutls_datum_t alpn;
    // A client that sent no labels at all also ends here, because nothing was selected.
    if (gnutls_alpn_get_selected_protocol(s, &alpn) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
}

// One DER element header at `p`: returns the offset of its content and its length.
bool der_element(const uint8_t* p, size_t avail, size_t& header, size_t& len) {
    if (avail < 2) return false;
    size_t l = p[1];
    size_t h = 2;
    // Long form: the low seven bits count the length bytes that follow. For 30 82 01 0a, nbytes is
    // 2, the length is 0x010a = 266 and the header is 4 bytes. A count of zero is the indefinite
    // form, which DER forbids, and the cap of four keeps the value within 32 bits.
    if (l & 0x80) {
        size_t nbytes = l & 0x7f;
        if (nbytes == 0 || nbytes > 4 || avail < 2 + nbytes) return false;
        l = 0;
        for (size_t i = 0; i < nbytes; ++i) l = (l << 8) | p[2 + i];
        h += nbytes;
    }
    // Compared by subtraction because h + l could wrap where size_t is 32 bits; avail is at least
    // h by now, so the subtraction cannot. The outputs are written only on success.
    if (l > avail - h) return false;
    header = h;
    len = l;
    return true;
}

// Frees the handle on every early return. Do not copy a guard: both copies would free the same
// handle.
struct CrtGuard {
    gnutls_x509_crt_t c = nullptr;
    ~CrtGuard() {
        if (c) gnutls_x509_crt_deinit(c);
    }
};

struct PrivGuard {
    gnutls_x509_privkey_t k = nullptr;
    ~PrivGuard() {
        if (k) gnutls_x509_privkey_deinit(k);
    }
};

}  // namespace

// The validity dates are not checked, on purpose: an expired or not yet valid certificate is
// accepted. Trust rests on the key alone (the endpoint id is the key, and a dialer checks it
// is the id it dialed); the dates carry no decision of anyone's, and checking them would only
// make connections fail on machines whose clocks are wrong.
Result<Key32, std::string> check_self_signed(const std::string& der) {
    CrtGuard crt;
    if (gnutls_x509_crt_init(&crt.c) != 0) return err(std::string("certificate: out of memory"));
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                     static_cast<unsigned>(der.size())};
    if (int rv = gnutls_x509_crt_import(crt.c, &d, GNUTLS_X509_FMT_DER); rv != 0)
        return err(gnutls_text("peer certificate unreadable", rv));
    if (gnutls_x509_crt_get_pk_algorithm(crt.c, nullptr) != GNUTLS_PK_EDDSA_ED25519)
        return err(std::string("peer certificate key is not an Ed25519 key"));
    // The signature is verified below as Ed25519, so any other declared algorithm has to be turned
    // away first.
    if (gnutls_x509_crt_get_signature_algorithm(crt.c) != GNUTLS_SIGN_EDDSA_ED25519)
        return err(std::string("peer certificate is not signed with Ed25519"));
    // GnuTLS allocates x and y. They start out null so that both can be freed on one path whether
    // or not the call succeeded, and the key is copied out before that.
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    int rv = gnutls_x509_crt_get_pk_ecc_raw(crt.c, &curve, &x, &y);
    Key32 key{};
    bool good = rv == 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
    if (good) std::memcpy(key.data(), x.data, 32);
    gnutls_free(x.data);
    gnutls_free(y.data);
    if (!good) return err(std::string("peer certificate key is not a 32-byte Ed25519 key"));

    // The self-signature: the signed part is the first element inside the outer sequence.
    const auto* p = reinterpret_cast<const uint8_t*>(der.data());
    size_t h = 0, len = 0, ih = 0, ilen = 0;
    // The order matters: each tag byte is read only after der_element has shown that the bytes
    // exist. The inner element is bounded by the outer content length, not by the whole input.
    if (!der_element(p, der.size(), h, len) || p[0] != 0x30 ||
        !der_element(p + h, len, ih, ilen) || p[h] != 0x30)
        return err(std::string("peer certificate is malformed"));
    // Larger than the 64 bytes expected, so a signature of another size up to 128 is reported with
    // its true length and fails the comparison.
    uint8_t sig[128];
    size_t sig_len = sizeof sig;
    if (gnutls_x509_crt_get_signature(crt.c, reinterpret_cast<char*>(sig), &sig_len) != 0 ||
        sig_len != crypto_sign_BYTES)
        return err(std::string("peer certificate signature is malformed"));
    // The signed bytes include the inner element's own header. With an outer header 30 81 f0 and
    // an inner one 30 81 a0, h is 3, ih is 3 and ilen is 160, so 163 bytes starting at offset 3
    // are verified. The key comes from the certificate itself; no outside authority is involved.
    if (crypto_sign_verify_detached(sig, p + h, ih + ilen, key.data()) != 0)
        return err(std::string("peer certificate self-signature does not verify"));
    return key;
}

Result<std::unique_ptr<Credentials>, std::string> Credentials::make(const Key32& secret, const Key32& pub) {
    PrivGuard priv;
    CrtGuard crt;
    if (gnutls_x509_privkey_init(&priv.k) != 0 || gnutls_x509_crt_init(&crt.c) != 0)
        return err(std::string("certificate: out of memory"));
    gnutls_datum_t x{const_cast<unsigned char*>(pub.data()), 32};
    gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
    // An Ed25519 public key is a single 32-byte string, so it goes in as x and the y argument
    // stays null.
    if (int rv = gnutls_x509_privkey_import_ecc_raw(priv.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv != 0)
        return err(gnutls_text("identity key import", rv));

    uint8_t serial[16];
    randombytes_buf(serial, sizeof serial);
    // DER integers are signed, so clearing the top bit keeps the serial positive: a first byte of
    // 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    std::string cn = encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
    // Each step runs only if the one before succeeded, so rv holds the first failure when it is
    // tested at the end.
    int rv = gnutls_x509_crt_set_version(crt.c, 3);
    if (rv == 0) rv = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial);
    if (rv == 0) rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
    // Issuer and subject are the same name, 64 hex digits of the public key. check_self_signed
    // does not read either name; it takes the key from the key field.
    if (rv == 0) rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
    if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt.c, std::time(nullptr) - 24 * 3600);
    // The certificate carries a key, not a trust decision: it never expires.
    if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt.c, static_cast<time_t>(-1));
    if (rv == 0) rv = gnutls_x509_crt_set_key(crt.c, priv.k);
    // Signing must come last because it covers the fields set above. Passing the certificate as
    // its own issuer, with its own key, makes it self-signed.
    if (rv == 0) rv = gnutls_x509_crt_sign2(crt.c, crt.c, priv.k, GNUTLS_DIG_SHA512, 0);
    if (rv != 0) return err(gnutls_text("certificate", rv));

    std::unique_ptr<Credentials> c(new Credentials());
    gnutls_certificate_credentials_t cred = nullptr;
    if (int r = gnutls_certificate_allocate_credentials(&cred); r != 0) return err(gnutls_text("credentials", r));
    // Handed to the owner at once, so the destructor frees it if the next step fails.
    c->cred_ = cred;
    // GnuTLS keeps its own copy of the certificate and key, so the guards may free theirs on
    // return.
    if (int r = gnutls_certificate_set_x509_key(cred, &crt.c, 1, priv.k); r != 0)
        return err(gnutls_text("credentials", r));
    gnutls_certificate_set_verify_function(cred, verify_peer);
    return c;
}

Credentials::~Credentials() {
    if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

namespace {

// On success the caller owns the returned session and must deinit it; on failure it is released
// here. The server argument must agree with the client or server bit in flags.
Result<gnutls_session_t, std::string> new_session(unsigned flags, const Credentials& c, ngtcp2_crypto_conn_ref* ref,
                                                  bool server) {
    gnutls_session_t s = nullptr;
    if (int rv = gnutls_init(&s, flags); rv != 0) return err(gnutls_text("tls session", rv));
    int rv = gnutls_priority_set_direct(s, kPriority, nullptr);
    if (rv == 0)
        rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
    if (rv == 0) {
        // The ngtcp2 callbacks and peer_of both read this pointer during the handshake, so it has
        // to be set before the handshake starts and must stay valid.
        gnutls_session_set_ptr(s, ref);
        rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE,
                                    static_cast<gnutls_certificate_credentials_t>(c.native()));
    }
    if (rv != 0) {
        gnutls_deinit(s);
        return err(gnutls_text("tls session", rv));
    }
    return s;
}

}  // namespace

Result<std::unique_ptr<Session>, std::string> Session::client(const Credentials& c, ngtcp2_crypto_conn_ref* ref,
                                                               const std::string& alpn) {
    // QUIC does not use the EndOfEarlyData message, hence the flag on both roles.
    auto s = new_session(GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA, c, ref, false);
    if (!s.ok()) return err(std::move(s).error());
    std::unique_ptr<Session> out(new Session());
    // Ownership moves to the Session before the ALPN step, so an error return there still frees
    // the handle.
    out->s_ = s.value();
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                     static_cast<unsigned>(alpn.size())};
    if (int rv = gnutls_alpn_set_protocols(s.value(), &d, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
        return err(gnutls_text("alpn", rv));
    return out;
}

Result<std::unique_ptr<Session>, std::string> Session::server(const Credentials& c, ngtcp2_crypto_conn_ref* ref,
                                                               const std::vector<std::string>& alpns) {
    // No tickets: nothing to resume from, every handshake proves both keys afresh.
    auto s = new_session(GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS, c, ref, true);
    if (!s.ok()) return err(std::move(s).error());
    std::unique_ptr<Session> out(new Session());
    out->s_ = s.value();
    // Without this a client could finish the handshake without a certificate, and its key would
    // never be checked.
    gnutls_certificate_server_set_request(s.value(), GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> ds;
    // The loop variable must stay a reference: the datums point into the caller's strings, and a
    // copy would be gone before they are used.
    for (const auto& a : alpns)
        ds.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    // With an empty list no labels are registered, so nothing can be selected and alpn_hook
    // refuses every client.
    if (!ds.empty()) {
        // The server's order wins: with labels b, a here and a client offering a, b, the result is
        // b.
        if (int rv = gnutls_alpn_set_protocols(s.value(), ds.data(), static_cast<unsigned>(ds.size()),
                                               GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
            rv != 0)
            return err(gnutls_text("alpn", rv));
    }
    // The hook runs after the ClientHello is processed, when the label choice has already been
    // made.
    gnutls_handshake_set_hook_function(s.value(), GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
    return out;
}

Session::~Session() {
    if (s_) gnutls_deinit(static_cast<gnutls_session_t>(s_));
}

std::optional<std::string> Session::selected_alpn() const {
    gnutls_datum_t d;
    // Gives nullopt until a label has been negotiated. The bytes belong to the session, so they
    // are returned as a copy.
    if (gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(s_), &d) != 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

// Takes the bare alert code, without the 0x100 that QUIC adds to it in its error codes. 120 gives
// "TLS alert 120 (no application protocol)"; a code missing from the table, such as 0, gives just
// "TLS alert 0".
std::string alert_name(uint8_t alert) {
    static const std::pair<uint8_t, const char*> names[] = {
        {40, "handshake failure"},     {42, "bad certificate"},       {43, "unsupported certificate"},
        {46, "certificate unknown"},   {48, "unknown ca"},            {49, "access denied"},
        {50, "decode error"},          {51, "decrypt error"},         {70, "protocol version"},
        {80, "internal error"},        {109, "missing extension"},    {110, "unsupported extension"},
        {116, "certificate required"}, {120, "no application protocol"},
    };
    for (const auto& [n, name] : names)
        if (n == alert) return fmt::format("TLS alert {} ({})", alert, name);
    return fmt::format("TLS alert {}", alert);
}

}  // namespace quic::tls
