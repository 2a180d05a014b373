// The self-signed certificate check of the handshake: only a well-formed certificate of an
// Ed25519 key, signed by that same key, yields the key; the peer's identity is that key and
// nothing else in the certificate.
#include "endpoint/quic_tls.hpp"

#include <ctime>
#include <functional>
#include <string>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sodium.h>

namespace {

using quic::tls::Key32;

struct Ed25519 {
    Key32 pub{}, secret{};
    Ed25519() {
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pub.data(), sk);
        std::copy(sk, sk + 32, secret.begin());
    }
};

// A private key in gnutls form: an Ed25519 identity, or a fresh ECDSA P-256 key.
struct Priv {
    gnutls_x509_privkey_t k = nullptr;
    explicit Priv(const Ed25519& e) {
        gnutls_x509_privkey_init(&k);
        gnutls_datum_t x{const_cast<unsigned char*>(e.pub.data()), 32};
        gnutls_datum_t d{const_cast<unsigned char*>(e.secret.data()), 32};
        if (gnutls_x509_privkey_import_ecc_raw(k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &d) != 0) std::abort();
    }
    static Priv ecdsa() {
        Priv p;
        gnutls_x509_privkey_init(&p.k);
        if (gnutls_x509_privkey_generate(p.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) != 0)
            std::abort();
        return p;
    }
    Priv(Priv&& o) noexcept : k(o.k) { o.k = nullptr; }
    ~Priv() {
        if (k) gnutls_x509_privkey_deinit(k);
    }

private:
    Priv() = default;
};

struct CertSpec {
    time_t not_before = std::time(nullptr) - 3600;
    time_t not_after = std::time(nullptr) + 3600;
    std::string subject = "subject";
    std::string issuer = "subject";
};

// DER of a certificate for `subject_key`, signed by `signer`.
std::string make_cert(const Priv& subject_key, const Priv& signer, const CertSpec& spec = {}) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int rv = gnutls_x509_crt_set_version(crt, 3);
    if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    if (rv == 0)
        rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, spec.subject.data(),
                                           static_cast<unsigned>(spec.subject.size()));
    if (rv == 0)
        rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, spec.issuer.data(),
                                                  static_cast<unsigned>(spec.issuer.size()));
    if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, spec.not_before);
    if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, spec.not_after);
    if (rv == 0) rv = gnutls_x509_crt_set_key(crt, subject_key.k);
    const bool ed = gnutls_x509_privkey_get_pk_algorithm(signer.k) == GNUTLS_PK_EDDSA_ED25519;
    if (rv == 0) rv = gnutls_x509_crt_sign2(crt, crt, signer.k, ed ? GNUTLS_DIG_SHA512 : GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t out{};
    if (rv == 0) rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
    gnutls_x509_crt_deinit(crt);
    if (rv != 0) {
        ADD_FAILURE() << "certificate: " << gnutls_strerror(rv);
        return {};
    }
    std::string der(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return der;
}

// Replaces the first occurrence of `from` in `der` with `to` (same length).
std::string swap_bytes(std::string der, const Key32& from, const Key32& to) {
    std::string f(from.begin(), from.end()), t(to.begin(), to.end());
    auto at = der.find(f);
    if (at == std::string::npos) ADD_FAILURE() << "key bytes not found in the certificate";
    else der.replace(at, t.size(), t);
    return der;
}

struct Case {
    const char* name;
    std::function<std::string()> der;
    // Accepted with this key, or refused with a text holding `refusal`.
    std::optional<Key32> key;
    const char* refusal;
};

TEST(EndpointCertificate, OnlyASelfSignedEd25519CertificateYieldsItsKey) {
    const Ed25519 a, b;
    const Priv pa(a), pb(b);
    const time_t now = std::time(nullptr);
    const Case cases[] = {
        {"self-signed", [&] { return make_cert(pa, pa); }, a.pub, nullptr},
        // The check yields the key the certificate proves; whether it is the one expected is
        // the connection's decision (a dialer refuses any other).
        {"self-signed by another key", [&] { return make_cert(pb, pb); }, b.pub, nullptr},
        {"wrong key: claims B, signed by A", [&] { return swap_bytes(make_cert(pa, pa), a.pub, b.pub); }, std::nullopt,
         "self-signature does not verify"},
        {"other signer", [&] { return make_cert(pa, pb); }, std::nullopt, "self-signature does not verify"},
        {"leaf of a chain of two",
         [&] { return make_cert(pa, pb, CertSpec{now - 3600, now + 3600, "leaf", "issuer"}); }, std::nullopt,
         "self-signature does not verify"},
        {"a chain of two in one blob", [&] { return make_cert(pa, pa) + make_cert(pb, pb); }, std::nullopt,
         "unreadable"},
        {"tampered",
         [&] {
             auto d = make_cert(pa, pa);
             auto at = d.find("subject");
             d[at] = 'S';
             return d;
         },
         std::nullopt, "self-signature does not verify"},
        {"truncated", [&] { auto d = make_cert(pa, pa); return d.substr(0, d.size() - 10); }, std::nullopt,
         "unreadable"},
        {"not Ed25519 (ECDSA P-256)", [&] { auto e = Priv::ecdsa(); return make_cert(e, e); }, std::nullopt,
         "not an Ed25519 key"},
        // Trust rests on the key alone: the validity dates carry no decision, so a certificate
        // outside them still proves its key.
        {"expired", [&] { return make_cert(pa, pa, CertSpec{now - 7200, now - 3600}); }, a.pub, nullptr},
        {"not yet valid", [&] { return make_cert(pa, pa, CertSpec{now + 3600, now + 7200}); }, a.pub, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = quic::tls::check_self_signed(c.der());
        if (c.key) {
            EXPECT_TRUE(got.ok() && got.value() == *c.key) << (got.ok() ? "another key" : got.error());
        } else {
            EXPECT_TRUE(!got.ok() && got.error().find(c.refusal) != std::string::npos)
                << (got.ok() ? "accepted" : got.error());
        }
    }
}

}  // namespace
