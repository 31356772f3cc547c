#include "Core/Configuration/CertificateUtils.h"
#include "Core/Configuration/CertificateTestSupport.h"
#include "fakes/MemoryKeychain.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

namespace orbilane {
namespace {

using namespace std::chrono;
using testing::MemoryKeychain;
using Code = CertificateError::Code;
using Operation = MemoryKeychain::Operation;
using Class = KeychainItemClass;

constexpr double tenYears = 315360000;
constexpr const char* hostLabel = "Orbilane Host";
constexpr const char* hostId = "0A1B2C3D_4E5F_4A6B_8C7D_9E0F1A2B3C4D";

bool keyMatches(const Certificate& certificate, EVP_PKEY* key) {
    X509Ptr x509 = certificate.x509();
    return x509 && key && X509_check_private_key(x509.get(), key) == 1;
}

std::int64_t notBeforeSeconds(const Certificate& certificate) {
    X509Ptr x509 = certificate.x509();
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x509.get()), &tm), 1);
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string commonNameOf(const Certificate& certificate) {
    X509Ptr x509 = certificate.x509();
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x509.get()), NID_commonName, buffer, sizeof buffer);
    return buffer;
}

TEST(IdentityTest, CreatedIdentityIsStoredUnderTheLabelAndFound) {
    MemoryKeychain keychain;
    // Leftovers that creation clears: an old certificate under the label and one under the common name.
    ASSERT_TRUE(CertificateUtils::addCertificate(keychain, testing::makeCertificate("old"), hostLabel, false));
    ASSERT_TRUE(CertificateUtils::addCertificate(keychain, testing::makeCertificate("old"), hostId, false));
    ASSERT_TRUE(CertificateUtils::addCertificate(keychain, testing::makeCertificate("peer"), "Orbilane Client (p)", false));

    auto created = CertificateUtils::createIdentity(keychain, hostLabel, hostId, tenYears);
    ASSERT_TRUE(created) << created.error().description();
    EXPECT_EQ(commonNameOf(created->certificate), hostId);
    EXPECT_TRUE(keyMatches(created->certificate, created->privateKey.get()));
    EXPECT_EQ(EVP_PKEY_get_bits(created->privateKey.get()), 2048);
    EXPECT_EQ(CertificateUtils::certificate(keychain, hostLabel), created->certificate);
    EXPECT_FALSE(keychain.contains(Class::certificate, hostId));
    EXPECT_TRUE(keychain.contains(Class::certificate, "Orbilane Client (p)"));

    // The stored key is PEM text of the identity's key.
    auto pem = keychain.find(Class::privateKey, hostLabel);
    ASSERT_TRUE(pem);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  &BIO_free);
    EvpPkeyPtr storedKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(storedKey);
    EXPECT_EQ(EVP_PKEY_eq(storedKey.get(), created->privateKey.get()), 1);

    auto found = CertificateUtils::findValidIdentity(keychain, hostLabel);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->certificate, created->certificate);
    EXPECT_EQ(EVP_PKEY_eq(found->privateKey.get(), created->privateKey.get()), 1);
}

TEST(IdentityTest, IdentityOutsideItsWindowIsDeletedAndReplaced) {
    const auto now = system_clock::now();
    const std::pair<const char*, system_clock::time_point> cases[] = {
        // Valid 3650 days from one year before creation: expired yesterday.
        {"expired yesterday", now - hours(24 * 3651)},
        // notBefore is one year before creation: tomorrow.
        {"starts tomorrow", now + hours(24 * 366)},
    };
    for (const auto& [name, createdAt] : cases) {
        SCOPED_TRACE(name);
        MemoryKeychain keychain;
        auto old = CertificateUtils::createIdentity(keychain, hostLabel, hostId, tenYears, createdAt);
        ASSERT_TRUE(old) << old.error().description();

        EXPECT_FALSE(CertificateUtils::findValidIdentity(keychain, hostLabel));
        EXPECT_EQ(keychain.size(), 0u) << "marker, certificate and key are all removed";

        // What the host-identity lookup does next: a new key and a certificate from a year ago.
        auto renewed = CertificateUtils::createIdentity(keychain, hostLabel, hostId, tenYears);
        ASSERT_TRUE(renewed) << renewed.error().description();
        auto found = CertificateUtils::findValidIdentity(keychain, hostLabel);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->certificate, renewed->certificate);
        EXPECT_NE(EVP_PKEY_eq(found->privateKey.get(), old->privateKey.get()), 1);
        EXPECT_NEAR(static_cast<double>(notBeforeSeconds(found->certificate)),
                    static_cast<double>(floor<seconds>(now).time_since_epoch().count() - 31536000), 120.0);
    }
}

TEST(IdentityTest, UnreadableIdentityIsLeftInPlace) {
    MemoryKeychain source;
    auto identity = CertificateUtils::createIdentity(source, hostLabel, hostId, tenYears);
    ASSERT_TRUE(identity);
    auto otherKey = testing::generateRsaKey();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), otherKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    const std::vector<std::uint8_t> otherPem(data, data + length);

    struct Case {
        const char* name;
        Class cls;
        std::optional<std::vector<std::uint8_t>> replacement;  // none: the item is missing
    };
    const Case cases[] = {
        {"certificate garbled", Class::certificate, std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}},
        {"certificate missing", Class::certificate, std::nullopt},
        {"key garbled", Class::privateKey, std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}},
        {"key missing", Class::privateKey, std::nullopt},
        {"key of another certificate", Class::privateKey, otherPem},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryKeychain keychain;
        for (Class cls : {Class::certificate, Class::privateKey, Class::identity}) {
            keychain.put(cls, hostLabel, *source.find(cls, hostLabel));
        }
        if (c.replacement) {
            keychain.put(c.cls, hostLabel, *c.replacement);
        } else {
            (void)keychain.remove(c.cls, hostLabel);
        }
        const std::size_t before = keychain.size();
        EXPECT_FALSE(CertificateUtils::findValidIdentity(keychain, hostLabel));
        EXPECT_EQ(keychain.size(), before);
    }

    // Without the marker, certificate and key under the label are no identity.
    MemoryKeychain unmarked;
    for (Class cls : {Class::certificate, Class::privateKey}) unmarked.put(cls, hostLabel, *source.find(cls, hostLabel));
    EXPECT_FALSE(CertificateUtils::findValidIdentity(unmarked, hostLabel));
    EXPECT_EQ(unmarked.size(), 2u);
}

TEST(IdentityTest, FailedCreationLeavesNoKeyBehind) {
    struct Case {
        const char* name;
        Class cls;
        Operation operation;
        OSStatus injected;
        CertificateError expected;
    };
    const Case cases[] = {
        {"key not stored", Class::privateKey, Operation::add, -61, {Code::generateRSAKeyPairFailure, -61, false}},
        {"certificate not stored", Class::certificate, Operation::add, -34, {Code::addCertificateFailure, -34, true}},
        {"certificate not read back", Class::certificate, Operation::find, KeychainStatus::itemNotFound,
         {Code::addCertificateFailure, 0, false}},
        // The key store takes the certificate but the identity cannot be formed.
        {"identity not formed", Class::identity, Operation::add, -25308, {Code::createIdentityFailure, -25308, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryKeychain keychain;
        keychain.failNext(c.cls, c.operation, c.injected, 1, hostLabel);
        auto created = CertificateUtils::createIdentity(keychain, hostLabel, hostId, tenYears);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.expected) << created.error().description();
        EXPECT_FALSE(keychain.contains(Class::privateKey, hostLabel));
        EXPECT_FALSE(keychain.contains(Class::identity, hostLabel));
        if (c.cls == Class::identity) {
            EXPECT_FALSE(keychain.contains(Class::certificate, hostLabel));
        }
        EXPECT_FALSE(CertificateUtils::findValidIdentity(keychain, hostLabel));
    }
}

TEST(IdentityTest, StaleMarkerDoesNotBlockCreation) {
    MemoryKeychain keychain;
    keychain.put(Class::identity, hostLabel, {'x'});
    auto created = CertificateUtils::createIdentity(keychain, hostLabel, hostId, tenYears);
    ASSERT_TRUE(created) << created.error().description();
    EXPECT_TRUE(CertificateUtils::findValidIdentity(keychain, hostLabel));
}

TEST(IdentityTest, DeleteIdentityRemovesEverythingAndToleratesAbsence) {
    MemoryKeychain keychain;
    ASSERT_TRUE(CertificateUtils::createIdentity(keychain, hostLabel, hostId, tenYears));
    ASSERT_TRUE(CertificateUtils::addCertificate(keychain, testing::makeCertificate("peer"), "peer", false));

    EXPECT_TRUE(CertificateUtils::deleteIdentity(keychain, hostLabel));
    EXPECT_EQ(keychain.labels(Class::certificate), std::vector<std::string>{"peer"});
    EXPECT_EQ(keychain.count(Class::privateKey), 0u);
    EXPECT_EQ(keychain.count(Class::identity), 0u);

    EXPECT_TRUE(CertificateUtils::deleteIdentity(keychain, hostLabel));
    EXPECT_TRUE(CertificateUtils::deleteIdentity(keychain, ""));
}

TEST(IdentityTest, DeleteIdentityReportsAFailingRemoval) {
    const std::pair<Class, OSStatus> cases[] = {
        {Class::certificate, -34}, {Class::privateKey, -61}, {Class::identity, -25293}};
    for (const auto& [cls, status] : cases) {
        SCOPED_TRACE(status);
        MemoryKeychain keychain;
        ASSERT_TRUE(CertificateUtils::createIdentity(keychain, hostLabel, hostId, tenYears));
        keychain.failNext(cls, Operation::remove, status);
        auto deleted = CertificateUtils::deleteIdentity(keychain, hostLabel);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error(), (CertificateError{Code::deleteItemFailure, status, false}));
        // The other removals still ran.
        EXPECT_EQ(keychain.size(), 1u);
        EXPECT_TRUE(keychain.contains(cls, hostLabel));
    }

    MemoryKeychain keychain;
    ASSERT_TRUE(CertificateUtils::createIdentity(keychain, hostLabel, hostId, tenYears));
    keychain.failNext(Class::certificate, Operation::remove, KeychainStatus::itemNotFound);
    EXPECT_TRUE(CertificateUtils::deleteIdentity(keychain, hostLabel));
}

TEST(IdentityTest, FileKeychainKeepsTheIdentityAcrossInstances) {
    const auto dir = testing::freshDirectory("keychain");
    Certificate createdCertificate;
    {
        FileKeychain first(dir);
        auto created = CertificateUtils::createIdentity(first, hostLabel, hostId, tenYears);
        ASSERT_TRUE(created) << created.error().description();
        createdCertificate = created->certificate;
    }
    FileKeychain second(dir);
    auto found = CertificateUtils::findValidIdentity(second, hostLabel);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->certificate, createdCertificate);
    EXPECT_TRUE(keyMatches(found->certificate, found->privateKey.get()));

    EXPECT_TRUE(CertificateUtils::deleteIdentity(second, hostLabel));
    FileKeychain third(dir);
    EXPECT_FALSE(CertificateUtils::findValidIdentity(third, hostLabel));
}

TEST(CertificateStoreTest, OneCopyPerName) {
    MemoryKeychain keychain;
    const Certificate first = testing::makeCertificate("first");
    const Certificate second = testing::makeCertificate("second");

    // The same certificate twice under one name.
    ASSERT_TRUE(CertificateUtils::addCertificate(keychain, first, "a", false));
    ASSERT_TRUE(CertificateUtils::addCertificate(keychain, first, "a", false));
    EXPECT_EQ(keychain.count(Class::certificate), 1u);
    EXPECT_EQ(CertificateUtils::certificate(keychain, "a"), first);

    // Another certificate under the same name replaces it.
    ASSERT_TRUE(CertificateUtils::addCertificate(keychain, second, "a", false));
    EXPECT_EQ(keychain.count(Class::certificate), 1u);
    EXPECT_EQ(CertificateUtils::certificate(keychain, "a"), second);

    // Two names holding the same certificate keep separate copies.
    ASSERT_TRUE(CertificateUtils::addCertificate(keychain, second, "b", false));
    CertificateUtils::deleteCertificate(keychain, "a");
    EXPECT_FALSE(CertificateUtils::certificate(keychain, "a"));
    EXPECT_EQ(CertificateUtils::certificate(keychain, "b"), second);
}

TEST(CertificateStoreTest, DeletingOrReadingWhatIsNotThere) {
    MemoryKeychain keychain;
    CertificateUtils::deleteCertificate(keychain, "");
    CertificateUtils::deleteCertificate(keychain, "never stored");
    EXPECT_FALSE(CertificateUtils::certificate(keychain, ""));
    EXPECT_FALSE(CertificateUtils::certificate(keychain, "never stored"));
    // Bytes that are no certificate are not handed out as one.
    keychain.put(Class::certificate, "garbage", {0x01, 0x02});
    EXPECT_FALSE(CertificateUtils::certificate(keychain, "garbage"));
}

TEST(CertificateStoreTest, StoreFailuresCarryTheStatus) {
    const Certificate valid = testing::makeCertificate("valid");
    const Certificate previous = testing::makeCertificate("previous");
    struct Case {
        const char* name;
        Certificate certificate;
        std::vector<std::pair<Operation, OSStatus>> injected;
        OSStatus expectedStatus;
    };
    const Case cases[] = {
        {"DER does not parse", Certificate({0x30, 0x00}), {}, KeychainStatus::invalidCertificate},
        {"add refused", valid, {{Operation::add, -34}}, -34},
        {"old copy cannot be removed", valid, {{Operation::remove, -61}}, -61},
        {"second add refused", valid, {{Operation::add, KeychainStatus::duplicateItem}, {Operation::add, -34}}, -34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryKeychain keychain;
        keychain.put(Class::certificate, "name", previous.der());
        for (const auto& [operation, status] : c.injected) keychain.failNext(Class::certificate, operation, status);
        auto added = CertificateUtils::addCertificate(keychain, c.certificate, "name", false);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), (CertificateError{Code::addCertificateFailure, c.expectedStatus, true}));
        EXPECT_NE(CertificateUtils::certificate(keychain, "name"), c.certificate);
        EXPECT_LE(keychain.count(Class::certificate), 1u);
    }
}

TEST(CertificateErrorTest, DescriptionNamesTheCaseAndStatus) {
    const std::pair<CertificateError, std::vector<std::string>> cases[] = {
        {{Code::createIdentityFailure, -25308, false}, {"createIdentityFailure", "-25308"}},
        {{Code::addCertificateFailure, -67673, true}, {"addCertificateFailure", "-67673"}},
        {{Code::addCertificateFailure, 0, false}, {"addCertificateFailure", "none"}},
        {{Code::deleteItemFailure, -34, false}, {"deleteItemFailure", "-34"}},
        {{Code::generateSelfSignedCert, 0, false}, {"generateSelfSignedCert"}},
    };
    for (const auto& [error, parts] : cases) {
        const std::string text = error.description();
        for (const auto& part : parts) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace orbilane
