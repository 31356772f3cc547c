#include "Core/Configuration/CertificateUtils.h"

#include "Platform/Log.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <limits>

namespace orbilane {

namespace {

using std::chrono::system_clock;

constexpr std::int64_t oneYearSeconds = 31536000;
constexpr int rsaKeyBits = 2048;
constexpr std::string_view organizationName = "Orbilane";
// Content of the identity marker; only its presence matters.
constexpr std::string_view identityMarker = "identity";

CertificateError failure(CertificateError::Code code, OSStatus status = 0, bool hasErrorObject = false) {
    return CertificateError{code, status, hasErrorObject};
}

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct X509NameDeleter {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::vector<std::uint8_t>> privateKeyPEM(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) return std::nullopt;
    return std::vector<std::uint8_t>(data, data + length);
}

EvpPkeyPtr parsePrivateKeyPEM(std::span<const std::uint8_t> pem) {
    if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    // A callback that supplies no passphrase, so an encrypted key never prompts on a terminal.
    auto noPassphrase = [](char*, int, int, void*) { return 0; };
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) ERR_clear_error();
    return key;
}

bool keyMatches(const X509* certificate, const EVP_PKEY* key) {
    bool matches = certificate != nullptr && key != nullptr && X509_check_private_key(certificate, key) == 1;
    ERR_clear_error();
    return matches;
}

// Adds an item, replacing whatever the class holds under the label.
OSStatus storeReplacing(Keychain& keychain, KeychainItemClass cls, std::string_view label,
                        std::span<const std::uint8_t> data) {
    OSStatus status = keychain.add(cls, label, data);
    if (status != KeychainStatus::duplicateItem) return status;
    status = keychain.remove(cls, label);
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound) return status;
    return keychain.add(cls, label, data);
}

// Seconds since 1970 of an ASN.1 time, none when it cannot be read.
std::optional<std::int64_t> secondsSinceEpoch(const ASN1_TIME* time) {
    if (time == nullptr) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                              day{static_cast<unsigned>(tm.tm_mday)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date}.time_since_epoch().count() * std::int64_t{86400} + tm.tm_hour * 3600 + tm.tm_min * 60 +
           tm.tm_sec;
}

bool setTime(ASN1_TIME* field, std::int64_t seconds) {
    if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) return false;
    return ASN1_TIME_set(field, static_cast<time_t>(seconds)) != nullptr;
}

bool appendNameEntry(X509_NAME* name, int nid, std::string_view value) {
    if (value.size() > static_cast<std::size_t>(INT_MAX)) return false;
    // loc -1 appends, set 0 opens a new RDN: one attribute per RDN. V_ASN1_UTF8STRING (not
    // MBSTRING_UTF8) keeps the type UTF8String whatever the characters are.
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

std::array<std::uint8_t, 32> sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::array<std::uint8_t, 32> digest{};
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
    unsigned int length = 0;
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    for (auto part : parts) ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
    if (!ok) {
        // Only on allocation failure; there is no useful digest to give.
        Logger::config().fault("SHA-256 failed: {}", takeOpenSSLErrors());
        digest.fill(0);
    }
    return digest;
}

const char* codeName(CertificateError::Code code) {
    using Code = CertificateError::Code;
    switch (code) {
        case Code::getOrCreateIdentityFailure: return "getOrCreateIdentityFailure";
        case Code::generateRSAKeyPairFailure: return "generateRSAKeyPairFailure";
        case Code::createIdentityFailure: return "createIdentityFailure";
        case Code::deleteIdentityFailure: return "deleteIdentityFailure";
        case Code::findCertificateFailed: return "findCertificateFailed";
        case Code::createCertificateFailure: return "createCertificateFailure";
        case Code::addCertificateFailure: return "addCertificateFailure";
        case Code::deleteCertificateFailure: return "deleteCertificateFailure";
        case Code::addKeyFailure: return "addKeyFailure";
        case Code::findKeyFailure: return "findKeyFailure";
        case Code::deleteKeyFailure: return "deleteKeyFailure";
        case Code::deleteItemFailure: return "deleteItemFailure";
        case Code::generateSelfSignedCert: return "generateSelfSignedCert";
        case Code::setAsideIdentityFailure: return "setAsideIdentityFailure";
    }
    return "unknown";
}

}  // namespace

std::string CertificateError::description() const {
    const std::string name = std::string("CertificateError.") + codeName(code);
    switch (code) {
        case Code::getOrCreateIdentityFailure:
        case Code::createCertificateFailure:
        case Code::addCertificateFailure:
            if (!hasErrorObject) return name + "(error: none)";
            return fmt::format("{}(error: OSStatus {})", name, status);
        case Code::generateSelfSignedCert:
            return name;
        default:
            return fmt::format("{}(status: {})", name, status);
    }
}

// ---- Host identity ----

Result<Identity, IdentityProblem> CertificateUtils::lookupIdentity(Keychain& keychain, std::string_view label) {
    using Kind = IdentityProblem::Kind;
    if (!keychain.contains(KeychainItemClass::identity, label)) return unexpected(IdentityProblem{Kind::absent, {}});
    auto damaged = [](std::string reason) { return unexpected(IdentityProblem{Kind::damaged, std::move(reason)}); };
    // Missing, or there but unreadable (the key store logged why).
    auto itemProblem = [&](KeychainItemClass cls, const char* what) {
        return std::string(what) + (keychain.contains(cls, label) ? " cannot be read" : " is missing");
    };

    auto der = keychain.find(KeychainItemClass::certificate, label);
    if (!der) return damaged(itemProblem(KeychainItemClass::certificate, "its certificate"));
    auto pem = keychain.find(KeychainItemClass::privateKey, label);
    if (!pem) return damaged(itemProblem(KeychainItemClass::privateKey, "its private key"));
    auto certificate = Certificate::fromDER(*der);
    if (!certificate) return damaged("its certificate is not X.509 DER");
    EvpPkeyPtr key = parsePrivateKeyPEM(*pem);
    if (!key) return damaged("its private key is not a PEM key");
    // A key that does not belong to the certificate is as unreadable as a missing one.
    if (!keyMatches(certificate->x509().get(), key.get())) return damaged("its private key is not its certificate's");
    if (!validate(*certificate)) {
        (void)deleteIdentity(keychain, label);
        return unexpected(IdentityProblem{Kind::expired, {}});
    }
    return Identity{std::move(*certificate), std::shared_ptr<EVP_PKEY>(key.release(), EvpPkeyDeleter{})};
}

std::optional<Identity> CertificateUtils::findValidIdentity(Keychain& keychain, std::string_view label) {
    auto found = lookupIdentity(keychain, label);
    if (!found) return std::nullopt;
    return std::move(found).value();
}

Result<std::vector<std::string>, CertificateError> CertificateUtils::setAsideIdentity(Keychain& keychain,
                                                                                     std::string_view label) {
    std::vector<std::string> places;
    // The marker last: while it stays, the label still reads as a damaged identity, so a
    // failure half-way never lets a new identity overwrite what is left.
    for (auto cls : {KeychainItemClass::certificate, KeychainItemClass::privateKey, KeychainItemClass::identity}) {
        std::string where;
        const OSStatus status = keychain.setAside(cls, label, where);
        if (status == KeychainStatus::itemNotFound) continue;
        if (status != KeychainStatus::success) {
            return unexpected(failure(CertificateError::Code::setAsideIdentityFailure, status));
        }
        places.push_back(std::move(where));
    }
    return places;
}

Result<Identity, CertificateError> CertificateUtils::createIdentity(Keychain& keychain, std::string_view label,
                                                                    std::string_view certCommonName,
                                                                    double expirationInterval,
                                                                    system_clock::time_point now) {
    using Code = CertificateError::Code;
    deleteCertificate(keychain, label);
    if (certCommonName != label) deleteCertificate(keychain, certCommonName);

    EvpPkeyPtr key(EVP_RSA_gen(rsaKeyBits));
    if (!key) {
        Logger::network().error("RSA key generation failed: {}", takeOpenSSLErrors());
        return unexpected(failure(Code::generateRSAKeyPairFailure, KeychainStatus::keyGenerationFailed));
    }
    auto pem = privateKeyPEM(key.get());
    if (!pem) {
        (void)keychain.remove(KeychainItemClass::privateKey, label);
        return unexpected(failure(Code::createIdentityFailure));
    }
    // Storing the new key is part of making it: a failure here leaves nothing to clean up.
    if (OSStatus status = storeReplacing(keychain, KeychainItemClass::privateKey, label, *pem);
        status != KeychainStatus::success) {
        return unexpected(failure(Code::generateRSAKeyPairFailure, status));
    }

    // From here on every failure takes the new key out of the store again.
    auto fail = [&](CertificateError error) -> Result<Identity, CertificateError> {
        (void)keychain.remove(KeychainItemClass::privateKey, label);
        return unexpected(error);
    };

    auto built = createSelfSignedCertificate(certCommonName, key.get(), expirationInterval, now);
    if (!built) return fail(built.error());
    if (auto added = addCertificate(keychain, *built, label, false); !added) return fail(added.error());
    auto stored = certificate(keychain, label);
    if (!stored) return fail(failure(Code::addCertificateFailure));

    // Form the identity: the stored certificate must belong to the key, then mark the label.
    if (!keyMatches(stored->x509().get(), key.get())) {
        deleteCertificate(keychain, label);
        return fail(failure(Code::createIdentityFailure, KeychainStatus::itemNotFound));
    }
    // A marker left over from an earlier identity under this label serves as well.
    OSStatus status = keychain.add(KeychainItemClass::identity, label, bytesOf(identityMarker));
    if (status != KeychainStatus::success && status != KeychainStatus::duplicateItem) {
        deleteCertificate(keychain, label);
        return fail(failure(Code::createIdentityFailure, status));
    }
    return Identity{std::move(*stored), std::shared_ptr<EVP_PKEY>(key.release(), EvpPkeyDeleter{})};
}

Result<void, CertificateError> CertificateUtils::deleteIdentity(Keychain& keychain, std::string_view label) {
    const bool hadIdentity = keychain.find(KeychainItemClass::identity, label).has_value();
    OSStatus firstFailure = KeychainStatus::success;
    auto note = [&](OSStatus status) {
        if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound &&
            firstFailure == KeychainStatus::success) {
            firstFailure = status;
        }
    };
    // Every removal is tried even after one fails, so as little as possible is left behind.
    note(keychain.remove(KeychainItemClass::identity, label));
    note(keychain.remove(KeychainItemClass::certificate, label));
    if (hadIdentity) note(keychain.remove(KeychainItemClass::privateKey, label));
    if (firstFailure != KeychainStatus::success) {
        return unexpected(failure(CertificateError::Code::deleteItemFailure, firstFailure));
    }
    return {};
}

// ---- Stored certificates ----

Result<void, CertificateError> CertificateUtils::addCertificate(Keychain& keychain, const Certificate& certificate,
                                                                std::string_view name, bool dontCopy) {
    using Code = CertificateError::Code;
    std::vector<std::uint8_t> der;
    if (dontCopy) {
        der = certificate.der();
    } else {
        auto copy = Certificate::fromDER(certificate.der());
        if (!copy) return unexpected(failure(Code::addCertificateFailure, KeychainStatus::invalidCertificate, true));
        der = copy->der();
    }

    // One copy per name: no item is shared with another name, so deleting one name's
    // certificate never takes another's.
    OSStatus status = keychain.add(KeychainItemClass::certificate, name, der);
    if (status == KeychainStatus::duplicateItem) {
        if (auto existing = keychain.find(KeychainItemClass::certificate, name); existing && *existing == der) {
            return {};
        }
        status = keychain.remove(KeychainItemClass::certificate, name);
        if (status == KeychainStatus::success || status == KeychainStatus::itemNotFound) {
            status = keychain.add(KeychainItemClass::certificate, name, der);
        }
    }
    // duplicateItem now means another caller stored under the name meanwhile; the name holds one copy.
    if (status != KeychainStatus::success && status != KeychainStatus::duplicateItem) {
        return unexpected(failure(Code::addCertificateFailure, status, true));
    }
    return {};
}

std::optional<Certificate> CertificateUtils::certificate(const Keychain& keychain, std::string_view name) {
    auto der = keychain.find(KeychainItemClass::certificate, name);
    if (!der) return std::nullopt;
    return Certificate::fromDER(*der);
}

void CertificateUtils::deleteCertificate(Keychain& keychain, std::string_view name) {
    (void)keychain.remove(KeychainItemClass::certificate, name);
}

bool CertificateUtils::validate(const Certificate& certificate) {
    return validate(certificate, system_clock::now());
}

bool CertificateUtils::validate(const Certificate& certificate, system_clock::time_point now) {
    using namespace std::chrono;
    // Compared in whole seconds, which is what the certificate holds: notBefore <= now holds
    // when it holds for the second that has begun, now <= notAfter when for the next one.
    const std::int64_t nowFloor = floor<seconds>(now).time_since_epoch().count();
    const std::int64_t nowCeil = ceil<seconds>(now).time_since_epoch().count();
    X509Ptr x509 = certificate.x509();
    // A time that cannot be read counts as now.
    std::optional<std::int64_t> notBefore = x509 ? secondsSinceEpoch(X509_get0_notBefore(x509.get())) : std::nullopt;
    std::optional<std::int64_t> notAfter = x509 ? secondsSinceEpoch(X509_get0_notAfter(x509.get())) : std::nullopt;
    const bool started = !notBefore || *notBefore <= nowFloor;
    const bool notEnded = !notAfter || nowCeil <= *notAfter;
    return started && notEnded;
}

Result<Certificate, CertificateError> CertificateUtils::createSelfSignedCertificate(std::string_view commonName,
                                                                                   EVP_PKEY* privateKey,
                                                                                   double expirationInterval,
                                                                                   system_clock::time_point now) {
    using namespace std::chrono;
    auto fail = [](std::string_view reason) -> Result<Certificate, CertificateError> {
        Logger::network().error("Failed to build self-signed certificate: {} ({})", reason,
                                takeOpenSSLErrors("no OpenSSL error"));
        return unexpected(failure(CertificateError::Code::generateSelfSignedCert));
    };
    if (privateKey == nullptr || EVP_PKEY_get_base_id(privateKey) != EVP_PKEY_RSA) return fail("not an RSA key");

    const std::int64_t nowSeconds = floor<seconds>(now).time_since_epoch().count();
    const double notAfterExact = duration<double>(now.time_since_epoch()).count() + expirationInterval;
    // Beyond ±1e15 s no certificate time can hold it anyway.
    if (!std::isfinite(notAfterExact) || std::fabs(notAfterExact) > 1e15) return fail("expiration out of range");
    const auto notAfter = static_cast<std::int64_t>(std::floor(notAfterExact));

    X509Ptr x509(X509_new());
    if (!x509) return fail("out of memory");
    std::unique_ptr<X509_NAME, X509NameDeleter> name(X509_NAME_new());
    if (!name || !appendNameEntry(name.get(), NID_commonName, commonName) ||
        !appendNameEntry(name.get(), NID_organizationName, organizationName)) {
        return fail("distinguished name");
    }
    if (X509_set_version(x509.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1) != 1 ||
        X509_set_issuer_name(x509.get(), name.get()) != 1 || X509_set_subject_name(x509.get(), name.get()) != 1) {
        return fail("certificate fields");
    }
    // ASN1_TIME_set picks UTCTime for 1950-2049 and GeneralizedTime otherwise.
    if (!setTime(X509_getm_notBefore(x509.get()), nowSeconds - oneYearSeconds) ||
        !setTime(X509_getm_notAfter(x509.get()), notAfter)) {
        return fail("validity");
    }
    if (X509_set_pubkey(x509.get(), privateKey) != 1) return fail("public key");
    if (X509_sign(x509.get(), privateKey, EVP_sha256()) <= 0) return fail("signature");
    auto certificate = Certificate::fromX509(x509.get());
    if (!certificate) return fail("DER encoding");
    return *certificate;
}

// ---- Fingerprints and the pairing verification code ----

std::optional<std::vector<std::uint8_t>> CertificateUtils::publicKeyDERBytes(const Certificate& certificate) {
    X509Ptr x509 = certificate.x509();
    if (!x509) {
        Logger::config().error("Failed to extract public key SPKI DER: {}",
                               takeOpenSSLErrors("certificate DER does not parse"));
        return std::nullopt;
    }
    unsigned char* buffer = nullptr;
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509.get()), &buffer);
    if (length <= 0 || buffer == nullptr) {
        Logger::config().error("Failed to extract public key SPKI DER: {}",
                               takeOpenSSLErrors("public key does not encode"));
        return std::nullopt;
    }
    std::vector<std::uint8_t> der(buffer, buffer + length);
    OPENSSL_free(buffer);
    return der;
}

std::optional<std::string> CertificateUtils::pairVerificationCode(const Certificate& localCert,
                                                                  const Certificate& remoteCert,
                                                                  std::optional<std::int64_t> timestamp) {
    auto localKey = publicKeyDERBytes(localCert);
    auto remoteKey = localKey ? publicKeyDERBytes(remoteCert) : std::nullopt;
    if (!localKey || !remoteKey) {
        Logger::config().error("Failed to extract public keys for verification code generation");
        return std::nullopt;
    }
    return pairVerificationCode(*localKey, *remoteKey, timestamp);
}

std::string CertificateUtils::pairVerificationCode(std::span<const std::uint8_t> localPublicKey,
                                                   std::span<const std::uint8_t> remotePublicKey,
                                                   std::optional<std::int64_t> timestamp) {
    // Greater key first so both peers hash the same bytes; std::uint8_t compares unsigned and
    // a proper prefix is the smaller.
    const bool remoteIsGreater = std::lexicographical_compare(localPublicKey.begin(), localPublicKey.end(),
                                                              remotePublicKey.begin(), remotePublicKey.end());
    auto first = remoteIsGreater ? remotePublicKey : localPublicKey;
    auto second = remoteIsGreater ? localPublicKey : remotePublicKey;
    const std::string timestampText = timestamp ? std::to_string(*timestamp) : std::string();
    const auto digest = sha256({first, second, bytesOf(timestampText)});
    return fmt::format("{:02X}{:02X} {:02X}{:02X}", digest[0], digest[1], digest[2], digest[3]);
}

std::array<std::uint8_t, 32> CertificateUtils::sha256Digest(const Certificate& certificate) {
    return sha256({certificate.der()});
}

std::string CertificateUtils::sha256FormattedDigestString(const Certificate& certificate) {
    const auto digest = sha256Digest(certificate);
    std::string text;
    text.reserve(digest.size() * 3 - 1);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i != 0) text += ' ';
        text += fmt::format("{:02X}", digest[i]);
    }
    return text;
}

}  // namespace orbilane
