#include "Core/Configuration/Certificate.h"

#include <openssl/err.h>

#include <climits>

namespace orbilane {

namespace {

// Parses exactly the given bytes; trailing bytes make the DER invalid.
X509Ptr parseDER(std::span<const std::uint8_t> der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!certificate || p != der.data() + der.size()) return nullptr;
    return certificate;
}

}  // namespace

std::optional<Certificate> Certificate::fromDER(std::span<const std::uint8_t> der) {
    if (!parseDER(der)) return std::nullopt;
    return Certificate(std::vector<std::uint8_t>(der.begin(), der.end()));
}

std::optional<Certificate> Certificate::fromX509(const X509* certificate) {
    if (certificate == nullptr) return std::nullopt;
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return std::nullopt;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    if (i2d_X509(certificate, &p) != length) return std::nullopt;
    return Certificate(std::move(der));
}

X509Ptr Certificate::x509() const { return parseDER(der_); }

std::string takeOpenSSLErrors(std::string_view fallback) {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace orbilane
