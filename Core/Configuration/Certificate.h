#pragma once
// X.509 certificates and the host identity as values. A Certificate holds DER bytes; the
// OpenSSL objects are made from them where needed.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

class Certificate {
public:
    // No bytes: parses as nothing (x509() is null). Lets holders be default-constructed.
    Certificate() = default;
    // Holds the bytes as given; they need not parse (see fromDER).
    explicit Certificate(std::vector<std::uint8_t> der) : der_(std::move(der)) {}

    // A certificate whose DER parses as X.509, else none.
    static std::optional<Certificate> fromDER(std::span<const std::uint8_t> der);
    // The DER of an OpenSSL certificate, else none.
    static std::optional<Certificate> fromX509(const X509* certificate);

    const std::vector<std::uint8_t>& der() const { return der_; }
    // A new OpenSSL object for the DER, null when it does not parse.
    X509Ptr x509() const;

    friend bool operator==(const Certificate& a, const Certificate& b) { return a.der_ == b.der_; }

private:
    std::vector<std::uint8_t> der_;
};

// The text of OpenSSL's error queue for this thread, which it empties; `fallback` when empty.
std::string takeOpenSSLErrors(std::string_view fallback = "unknown OpenSSL error");

// The host's TLS identity: its self-signed certificate and the RSA private key.
struct Identity {
    Certificate certificate;
    std::shared_ptr<EVP_PKEY> privateKey;
};

}  // namespace orbilane
