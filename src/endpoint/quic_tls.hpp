// TLS 1.3 for the QUIC connections: a self-signed Ed25519 certificate made from the
// endpoint's identity key, sessions for both roles that require and verify the peer's
// certificate, and the protocol-label (ALPN) rules. GnuTLS types stay in the .cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

struct ngtcp2_crypto_conn_ref;

namespace quic::tls {

using Key32 = std::array<uint8_t, 32>;

// What a session asks of its connection while the handshake runs. `ngtcp2_crypto_conn_ref`
// is what the QUIC library needs of the session; the connection object that owns it also
// implements this, and the reference's `user_data` points at it.
class PeerCheck {
public:
    // The peer's certificate held a valid self-signed Ed25519 key: accept it (true) or give
    // the reason in `why`.
    virtual bool accept_peer(const Key32& key, std::string& why) = 0;
    // The certificate itself was unacceptable; `why` says how.
    virtual void reject_certificate(std::string why) = 0;

protected:
    ~PeerCheck() = default;
};

// The endpoint's certificate and key, shared by all its sessions (read-only once made).
class Credentials {
public:
    // Builds the certificate from the identity key pair. Errors: "certificate: out of memory",
    // or the TLS library's text after "identity key import: ", "certificate: " or
    // "credentials: ".
    static Result<std::unique_ptr<Credentials>, std::string> make(const Key32& secret, const Key32& pub);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    void* native() const { return cred_; }

private:
    Credentials() = default;
    void* cred_ = nullptr;  // gnutls_certificate_credentials_t
};

// A TLS session of one connection; the connection hands its native handle to the QUIC
// library. `ref->user_data` must point at a PeerCheck.
class Session {
public:
    // Errors: the TLS library's text after "tls session: " or "alpn: ".
    static Result<std::unique_ptr<Session>, std::string> client(const Credentials& c, ngtcp2_crypto_conn_ref* ref,
                                                                const std::string& alpn);
    // Offers `alpns`; a client offering none of them is refused with "no application protocol"
    // (in the handshake, not here). Errors: as client.
    static Result<std::unique_ptr<Session>, std::string> server(const Credentials& c, ngtcp2_crypto_conn_ref* ref,
                                                                const std::vector<std::string>& alpns);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void* native() const { return s_; }
    // The label both sides agreed on, once the handshake got that far.
    std::optional<std::string> selected_alpn() const;

private:
    Session() = default;
    void* s_ = nullptr;  // gnutls_session_t
};

// The peer's key from a DER certificate if it is a well-formed self-signed Ed25519
// certificate whose signature verifies. Errors (the reason): "peer certificate unreadable:
// …", "… key is not an Ed25519 key", "… is not signed with Ed25519", "… key is not a 32-byte
// Ed25519 key", "… is malformed", "… signature is malformed", "… self-signature does not
// verify" (each after "peer certificate"), "certificate: out of memory".
Result<Key32, std::string> check_self_signed(const std::string& der);

// A TLS alert number as text ("no application protocol", "bad certificate", …).
std::string alert_name(uint8_t alert);

}  // namespace quic::tls
