// The key store's items as anything may have left them: the host identity is found only when
// its marker, certificate and key are all readable, belong together and are in date; an
// expired one is removed whole; a damaged one is left untouched until it is set aside, and
// then every item of it survives unchanged under a name of its own while the label is free. A
// stored peer certificate is handed out only when it is exactly one X.509 certificate, and
// its fingerprint and the verification code come out in their fixed forms.
//
// Input: one byte of flags (bit 0: marker, bit 1: certificate, bit 2: key stored; bit 3: the
// certificate is the real one, bit 4: the key is the real one, each with the given bytes
// XORed over its start; bit 5: both cut to half), then the certificate's and the key's bytes
// each after a 16-bit length, then the peer certificate's bytes.

#include "Core/Configuration/CertificateUtils.h"
#include "FuzzSupport.h"
#include "Platform/Keychain.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace orbilane;
namespace fs = std::filesystem;

namespace {

constexpr const char* label = "Orbilane Host";
fs::path directory;
std::vector<std::uint8_t> realCertificate;
std::vector<std::uint8_t> realKey;

std::vector<std::uint8_t> take(const std::uint8_t*& data, std::size_t& size) {
    if (size < 2) {
        size = 0;
        return {};
    }
    const std::size_t length = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    std::vector<std::uint8_t> bytes(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
    return bytes;
}

std::vector<std::uint8_t> over(std::vector<std::uint8_t> base, const std::vector<std::uint8_t>& changes) {
    for (std::size_t i = 0; i < changes.size() && i < base.size(); ++i) base[i] ^= changes[i];
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    directory = fuzz::scratchDirectory("keys");
    // A real identity, made once: its items are what damage starts from.
    FileKeychain keychain(directory / "made");
    auto made = CertificateUtils::createIdentity(keychain, label, "fuzz-host", 3600.0 * 24 * 365);
    if (!made) std::abort();
    realCertificate = made->certificate.der();
    realKey = *keychain.find(KeychainItemClass::privateKey, label);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // OpenSSL's error queue keeps what a failed parse left until it is read; emptied here, so
    // that no input leaves memory behind for the leak check to chase.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    ++data;
    --size;
    auto certificate = take(data, size);
    auto key = take(data, size);
    const std::vector<std::uint8_t> peer(data, data + size);
    if (flags & 8) certificate = over(realCertificate, certificate);
    if (flags & 16) key = over(realKey, key);
    if (flags & 32) {
        certificate.resize(certificate.size() / 2);
        key.resize(key.size() / 2);
    }

    const fs::path dir = directory / "store";
    fs::remove_all(dir);
    FileKeychain keychain(dir);
    using Class = KeychainItemClass;
    const std::vector<std::uint8_t> marker = {'i', 'd'};
    if (flags & 1) FUZZ_CHECK(keychain.add(Class::identity, label, marker) == KeychainStatus::success);
    if (flags & 2) FUZZ_CHECK(keychain.add(Class::certificate, label, certificate) == KeychainStatus::success);
    if (flags & 4) FUZZ_CHECK(keychain.add(Class::privateKey, label, key) == KeychainStatus::success);
    const std::map<Class, std::vector<std::uint8_t>> stored = {
        {Class::identity, marker}, {Class::certificate, certificate}, {Class::privateKey, key}};
    auto present = [&](Class cls) { return (flags & (cls == Class::identity ? 1 : cls == Class::certificate ? 2 : 4)) != 0; };

    auto found = CertificateUtils::lookupIdentity(keychain, label);
    if (found) {
        FUZZ_CHECK((flags & 7) == 7);
        FUZZ_CHECK(found->certificate.der() == certificate);
        auto x509 = found->certificate.x509();
        FUZZ_CHECK(x509 && X509_check_private_key(x509.get(), found->privateKey.get()) == 1);
        FUZZ_CHECK(CertificateUtils::validate(found->certificate));
        return 0;
    }
    switch (found.error().kind) {
        case IdentityProblem::Kind::absent:
            FUZZ_CHECK(!(flags & 1));
            for (Class cls : {Class::certificate, Class::privateKey}) {
                FUZZ_CHECK(keychain.find(cls, label) == (present(cls) ? std::optional(stored.at(cls)) : std::nullopt));
            }
            break;
        case IdentityProblem::Kind::expired:
            for (Class cls : {Class::identity, Class::certificate, Class::privateKey}) FUZZ_CHECK(!keychain.contains(cls, label));
            break;
        case IdentityProblem::Kind::damaged: {
            FUZZ_CHECK(flags & 1);
            FUZZ_CHECK(!found.error().reason.empty());
            for (Class cls : {Class::identity, Class::certificate, Class::privateKey}) {
                FUZZ_CHECK(keychain.find(cls, label) == (present(cls) ? std::optional(stored.at(cls)) : std::nullopt));
            }
            auto aside = CertificateUtils::setAsideIdentity(keychain, label);
            FUZZ_CHECK(aside.hasValue());
            FUZZ_CHECK(aside->size() == static_cast<std::size_t>(__builtin_popcount(flags & 7)));
            for (Class cls : {Class::identity, Class::certificate, Class::privateKey}) FUZZ_CHECK(!keychain.contains(cls, label));
            std::vector<std::string> kept;
            for (const auto& where : *aside) kept.push_back(fuzz::contents(where));
            for (Class cls : {Class::identity, Class::certificate, Class::privateKey}) {
                if (!present(cls)) continue;
                const auto& bytes = stored.at(cls);
                FUZZ_CHECK(std::find(kept.begin(), kept.end(), std::string(bytes.begin(), bytes.end())) != kept.end());
            }
            FUZZ_CHECK(CertificateUtils::lookupIdentity(keychain, label).error().kind == IdentityProblem::Kind::absent);
            break;
        }
    }

    // A peer's stored certificate.
    if (keychain.add(Class::certificate, "peer", peer) != KeychainStatus::success) return 0;
    auto peerCertificate = CertificateUtils::certificate(keychain, "peer");
    const unsigned char* p = peer.data();
    X509Ptr parsed(peer.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(peer.size())));
    FUZZ_CHECK(peerCertificate.has_value() == (parsed && p == peer.data() + peer.size()));
    if (!peerCertificate) return 0;
    FUZZ_CHECK(CertificateUtils::sha256FormattedDigestString(*peerCertificate).size() == 95);
    const auto code = CertificateUtils::pairVerificationCode(Certificate(realCertificate), *peerCertificate, 1700000000);
    if (code) FUZZ_CHECK(code->size() == 9 && (*code)[4] == ' ');
    return 0;
}
