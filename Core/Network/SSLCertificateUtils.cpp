#include "Core/Network/SSLCertificateUtils.h"

#include "Platform/Log.h"

namespace orbilane {

bool SSLCertificateUtils::certificatesMatch(const X509* tlsCertificate, const Certificate& stored) {
    X509Ptr storedX509 = stored.x509();
    if (!storedX509) {
        Logger::network().error("Failed to convert SecCertificate for comparison: {}",
                                takeOpenSSLErrors("stored certificate DER does not parse"));
        return false;
    }
    if (tlsCertificate == nullptr) return false;
    return X509_cmp(tlsCertificate, storedX509.get()) == 0;
}

std::optional<Certificate> SSLCertificateUtils::createSecCertificate(const X509* tlsCertificate) {
    auto certificate = Certificate::fromX509(tlsCertificate);
    if (!certificate) {
        Logger::network().error("Failed to convert X509 certificate to SecCertificate: {}",
                                takeOpenSSLErrors(tlsCertificate ? "DER encoding failed" : "no certificate"));
    }
    return certificate;
}

}  // namespace orbilane
