#pragma once
// Conversion and comparison between TLS-library certificates and stored certificates.

#include "Core/Configuration/Certificate.h"

#include <optional>

namespace orbilane {

class SSLCertificateUtils {
public:
    SSLCertificateUtils() = delete;

    // True when both hold the same DER. Logs and answers false when a conversion fails.
    static bool certificatesMatch(const X509* tlsCertificate, const Certificate& stored);
    // The DER of the TLS certificate as a stored-certificate value; logs and answers none on failure.
    static std::optional<Certificate> createSecCertificate(const X509* tlsCertificate);
};

}  // namespace orbilane
