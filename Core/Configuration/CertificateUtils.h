#pragma once
// The host identity and peer certificates in the key store, certificate fingerprints and the
// pairing verification code. No state of its own: every call goes to the key store given.

#include "Core/Configuration/Certificate.h"
#include "Core/Utils/Result.h"
#include "Platform/Keychain.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

struct CertificateError {
    enum class Code {
        getOrCreateIdentityFailure,
        generateRSAKeyPairFailure,
        createIdentityFailure,
        deleteIdentityFailure,
        findCertificateFailed,
        createCertificateFailure,
        addCertificateFailure,
        deleteCertificateFailure,
        addKeyFailure,
        findKeyFailure,
        deleteKeyFailure,
        deleteItemFailure,
        generateSelfSignedCert,
        setAsideIdentityFailure,
    };
    Code code = Code::getOrCreateIdentityFailure;
    // The key-store status the case carries (0 where it carries none).
    OSStatus status = 0;
    // Set for the cases that carry an error object; the object's code is `status`.
    bool hasErrorObject = false;

    std::string description() const;
    friend bool operator==(const CertificateError&, const CertificateError&) = default;
};

// Why a label holds no usable identity.
struct IdentityProblem {
    enum class Kind {
        absent,   // no identity was ever completed under the label: it has no identity marker
        expired,  // outside its validity window (deleted by the lookup)
        damaged,  // marked, but its certificate or key is missing, unreadable or not a pair
    };
    Kind kind = Kind::absent;
    // What is wrong with a damaged identity, for logs.
    std::string reason;
};

class CertificateUtils {
public:
    CertificateUtils() = delete;

    // The identity under `label` when its certificate is inside its validity window. An
    // identity outside its window is deleted; a damaged one is left in place.
    static Result<Identity, IdentityProblem> lookupIdentity(Keychain& keychain, std::string_view label);
    // The same without the reason.
    static std::optional<Identity> findValidIdentity(Keychain& keychain, std::string_view label);

    // Moves the certificate, key and identity marker under `label` aside unread
    // (Keychain::setAside), so that a new identity can take the label while the old one is
    // kept. Returns where each item went. Stops at the first item that cannot be moved
    // (setAsideIdentityFailure with its status); the marker, moved last, then stays and the
    // label still reads as damaged.
    static Result<std::vector<std::string>, CertificateError> setAsideIdentity(Keychain& keychain,
                                                                               std::string_view label);

    // Makes a new RSA 2048 key and a self-signed certificate valid from one year before `now`
    // until `expirationInterval` seconds after it, stores both under `label` and marks them as the identity.
    static Result<Identity, CertificateError> createIdentity(Keychain& keychain, std::string_view label,
                                                             std::string_view certCommonName,
                                                             double expirationInterval,
                                                             std::chrono::system_clock::time_point now =
                                                                 std::chrono::system_clock::now());

    static Result<void, CertificateError> deleteIdentity(Keychain& keychain, std::string_view label);

    // Stores a copy of the certificate under `name`, replacing what the name held.
    static Result<void, CertificateError> addCertificate(Keychain& keychain, const Certificate& certificate,
                                                         std::string_view name, bool dontCopy);
    // The certificate stored under `name`, if any.
    static std::optional<Certificate> certificate(const Keychain& keychain, std::string_view name);
    // Removes what is stored under `name`; never fails.
    static void deleteCertificate(Keychain& keychain, std::string_view name);

    // True when notBefore <= now <= notAfter.
    static bool validate(const Certificate& certificate);
    static bool validate(const Certificate& certificate, std::chrono::system_clock::time_point now);

    // The certificate the host identity uses, built exactly as createIdentity does.
    static Result<Certificate, CertificateError> createSelfSignedCertificate(
        std::string_view commonName, EVP_PKEY* privateKey, double expirationInterval,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // Pairing verification code: "XXXX XXXX", the same on both peers. None when either
    // certificate's public key cannot be read.
    static std::optional<std::string> pairVerificationCode(const Certificate& localCert,
                                                           const Certificate& remoteCert,
                                                           std::optional<std::int64_t> timestamp);
    static std::string pairVerificationCode(std::span<const std::uint8_t> localPublicKey,
                                            std::span<const std::uint8_t> remotePublicKey,
                                            std::optional<std::int64_t> timestamp);

    static std::array<std::uint8_t, 32> sha256Digest(const Certificate& certificate);
    // 32 upper-case hex pairs joined by single blanks (95 characters).
    static std::string sha256FormattedDigestString(const Certificate& certificate);

    // The DER SubjectPublicKeyInfo of the certificate's key, none when it does not parse.
    static std::optional<std::vector<std::uint8_t>> publicKeyDERBytes(const Certificate& certificate);
};

}  // namespace orbilane
