#include "Core/Configuration/Certificate.h"
#include "Core/Configuration/CertificateUtils.h"
#include "Core/Configuration/CertificateTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <ctime>
#include <regex>

namespace orbilane {
namespace {

using namespace std::chrono;
using testing::makeCertificate;
using testing::runCommand;

constexpr double tenYears = 315360000;
constexpr std::int64_t oneYear = 31536000;

std::int64_t asn1Seconds(const ASN1_TIME* time) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
    return static_cast<std::int64_t>(timegm(&tm));
}

std::int64_t secondsOf(system_clock::time_point t) { return floor<seconds>(t).time_since_epoch().count(); }

// Parses "notBefore=Mar  3 10:00:00 2025 GMT" style lines of `openssl x509 -dates`.
std::optional<std::int64_t> parseOpenSslDate(const std::string& output, const std::string& field) {
    std::smatch match;
    std::regex pattern(field + "=([A-Za-z]{3} +\\d+ \\d\\d:\\d\\d:\\d\\d \\d+) GMT");
    if (!std::regex_search(output, match, pattern)) return std::nullopt;
    std::tm tm{};
    if (strptime(match[1].str().c_str(), "%b %d %H:%M:%S %Y", &tm) == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
    return count;
}

TEST(CertificateTest, FromDERAcceptsExactlyOneCertificate) {
    const Certificate valid = makeCertificate("der-test");
    ASSERT_TRUE(Certificate::fromDER(valid.der()));
    EXPECT_TRUE(valid.x509());

    std::vector<std::uint8_t> trailing = valid.der();
    trailing.push_back(0);
    std::vector<std::uint8_t> truncated(valid.der().begin(), valid.der().end() - 1);
    std::vector<std::uint8_t> flippedTag = valid.der();
    flippedTag[0] = 0x31;
    const std::vector<std::vector<std::uint8_t>> invalid = {{}, {0x30, 0x00}, trailing, truncated, flippedTag};
    for (const auto& der : invalid) {
        SCOPED_TRACE(der.size());
        EXPECT_FALSE(Certificate::fromDER(der));
        EXPECT_FALSE(Certificate(der).x509());
    }
}

TEST(CertificateTest, FromX509RoundTripsTheDER) {
    const Certificate original = makeCertificate("round-trip");
    X509Ptr x509 = original.x509();
    ASSERT_TRUE(x509);
    auto copy = Certificate::fromX509(x509.get());
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, original);
    EXPECT_FALSE(Certificate::fromX509(nullptr));
}

// The host certificate as another X.509 implementation (the openssl command) reads it.
TEST(SelfSignedCertificateTest, OpenSslReadsTheHostCertificateFields) {
    const std::string hostId = "3F2504E0_4F89_41D3_9A0C_0305E82C3301";
    const auto before = system_clock::now();
    const Certificate certificate = makeCertificate(hostId, testing::sharedTestKey(), tenYears);
    const auto after = system_clock::now();

    const auto dir = testing::freshDirectory("selfsigned");
    const auto path = dir / "host.der";
    testing::writeFile(path, certificate.der());
    const std::string x509 = testing::opensslBin() + " x509 -inform DER -in " + path.string() + " -noout";

    auto text = runCommand(x509 + " -text");
    ASSERT_EQ(text.exitCode, 0) << text.output;
    EXPECT_NE(text.output.find("Version: 3 (0x2)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Serial Number: 1 (0x1)"), std::string::npos) << text.output;
    EXPECT_EQ(occurrences(text.output, "Signature Algorithm: sha256WithRSAEncryption"), 2u) << text.output;
    EXPECT_NE(text.output.find("Public Key Algorithm: rsaEncryption"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Public-Key: (2048 bit)"), std::string::npos) << text.output;
    EXPECT_EQ(text.output.find("X509v3 extensions"), std::string::npos) << text.output;
    EXPECT_EQ(text.output.find("Unique"), std::string::npos) << text.output;

    auto names = runCommand(x509 + " -subject -issuer -serial");
    ASSERT_EQ(names.exitCode, 0) << names.output;
    EXPECT_EQ(names.output, "subject=CN = " + hostId + ", O = Orbilane\nissuer=CN = " + hostId +
                                ", O = Orbilane\nserial=01\n");

    auto dates = runCommand(x509 + " -dates");
    ASSERT_EQ(dates.exitCode, 0) << dates.output;
    auto notBefore = parseOpenSslDate(dates.output, "notBefore");
    auto notAfter = parseOpenSslDate(dates.output, "notAfter");
    ASSERT_TRUE(notBefore && notAfter) << dates.output;
    EXPECT_GE(*notBefore, secondsOf(before) - oneYear);
    EXPECT_LE(*notBefore, secondsOf(after) - oneYear);
    EXPECT_GE(*notAfter, secondsOf(before) + static_cast<std::int64_t>(tenYears));
    EXPECT_LE(*notAfter, secondsOf(after) + static_cast<std::int64_t>(tenYears));

    // Self-signed: its own key verifies it.
    auto verify = runCommand(testing::opensslBin() + " x509 -inform DER -in " + path.string() + " -out " +
                             (dir / "host.pem").string() + " && " + testing::opensslBin() + " verify -CAfile " +
                             (dir / "host.pem").string() + " " + (dir / "host.pem").string());
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

TEST(SelfSignedCertificateTest, NameIsTwoSingleAttributeUtf8StringRDNs) {
    const std::vector<std::string> commonNames = {"A1B2C3D4_E5F6", "Gerät Ünïcode ☃", "name, with = specials", ""};
    for (const auto& commonName : commonNames) {
        SCOPED_TRACE(commonName);
        const Certificate certificate = makeCertificate(commonName);
        X509Ptr x509 = certificate.x509();
        ASSERT_TRUE(x509);
        const X509_NAME* subject = X509_get_subject_name(x509.get());
        EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x509.get())), 0);
        ASSERT_EQ(X509_NAME_entry_count(subject), 2);

        const std::pair<int, std::string> expected[] = {{NID_commonName, commonName},
                                                        {NID_organizationName, "Orbilane"}};
        for (int i = 0; i < 2; ++i) {
            const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
            EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << "each attribute has its own RDN";
            EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected[i].first);
            const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
            EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                  static_cast<std::size_t>(ASN1_STRING_length(value))),
                      expected[i].second);
        }

        EXPECT_EQ(X509_get_version(x509.get()), X509_VERSION_3);
        EXPECT_EQ(X509_get_ext_count(x509.get()), 0);
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x509.get())), 1);
        EXPECT_EQ(X509_get_signature_nid(x509.get()), NID_sha256WithRSAEncryption);
        EXPECT_EQ(OBJ_obj2nid(X509_get0_tbs_sigalg(x509.get())->algorithm), NID_sha256WithRSAEncryption);
        const ASN1_BIT_STRING* issuerUID = nullptr;
        const ASN1_BIT_STRING* subjectUID = nullptr;
        X509_get0_uids(x509.get(), &issuerUID, &subjectUID);
        EXPECT_EQ(issuerUID, nullptr);
        EXPECT_EQ(subjectUID, nullptr);
        EXPECT_EQ(X509_verify(x509.get(), testing::sharedTestKey()), 1);
    }
}

TEST(SelfSignedCertificateTest, ValidityTimesAndTheirEncoding) {
    struct Case {
        system_clock::time_point now;
        double interval;
        int notBeforeType;
        int notAfterType;
    };
    const Case cases[] = {
        {testing::utc(2024, 5, 17, 12, 30, 45), tenYears, V_ASN1_UTCTIME, V_ASN1_UTCTIME},
        // Ten years past 2045 is 2055: GeneralizedTime from 2050 on.
        {testing::utc(2045, 1, 1), tenYears, V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME},
        {testing::utc(2050, 12, 31, 23, 59, 59), 60, V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME},
        {testing::utc(2051, 1, 1), 60, V_ASN1_GENERALIZEDTIME, V_ASN1_GENERALIZEDTIME},
        // One year before mid-1950 is 1949: before the UTCTime range.
        {testing::utc(1950, 6, 1), 60, V_ASN1_GENERALIZEDTIME, V_ASN1_UTCTIME},
        {testing::utc(1951, 1, 1), 60, V_ASN1_UTCTIME, V_ASN1_UTCTIME},
        // Sub-second parts of now are dropped.
        {testing::utc(2030, 2, 3) + milliseconds(999), 1.0, V_ASN1_UTCTIME, V_ASN1_UTCTIME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(secondsOf(c.now));
        const Certificate certificate = makeCertificate("times", testing::sharedTestKey(), c.interval, c.now);
        X509Ptr x509 = certificate.x509();
        ASSERT_TRUE(x509);
        const ASN1_TIME* notBefore = X509_get0_notBefore(x509.get());
        const ASN1_TIME* notAfter = X509_get0_notAfter(x509.get());
        EXPECT_EQ(ASN1_STRING_type(notBefore), c.notBeforeType);
        EXPECT_EQ(ASN1_STRING_type(notAfter), c.notAfterType);
        EXPECT_EQ(asn1Seconds(notBefore), secondsOf(c.now) - oneYear);
        EXPECT_EQ(asn1Seconds(notAfter), secondsOf(c.now) + static_cast<std::int64_t>(c.interval));
    }
}

TEST(SelfSignedCertificateTest, RefusesWhatCannotMakeTheHostCertificate) {
    std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> ecKey(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ecKey);
    const auto notBuilt = CertificateError{CertificateError::Code::generateSelfSignedCert, 0, false};

    auto ec = CertificateUtils::createSelfSignedCertificate("x", ecKey.get(), tenYears);
    ASSERT_FALSE(ec);
    EXPECT_EQ(ec.error(), notBuilt);
    auto noKey = CertificateUtils::createSelfSignedCertificate("x", nullptr, tenYears);
    ASSERT_FALSE(noKey);
    EXPECT_EQ(noKey.error(), notBuilt);
    for (double interval : {std::nan(""), HUGE_VAL, 1e300}) {
        auto bad = CertificateUtils::createSelfSignedCertificate("x", testing::sharedTestKey(), interval);
        ASSERT_FALSE(bad) << interval;
        EXPECT_EQ(bad.error(), notBuilt);
    }
}

TEST(CertificateValidityTest, BoundariesCountAsValid) {
    const auto created = testing::utc(2030, 6, 15, 8, 0, 0);
    const double interval = 86400;
    const Certificate certificate = makeCertificate("validity", testing::sharedTestKey(), interval, created);
    const auto notBefore = created - seconds(oneYear);
    const auto notAfter = created + seconds(static_cast<std::int64_t>(interval));

    const std::pair<system_clock::time_point, bool> cases[] = {
        {notBefore - seconds(1), false},
        {notBefore - nanoseconds(1), false},
        {notBefore, true},
        {created, true},
        {notAfter, true},
        {notAfter + nanoseconds(1), false},
        {notAfter + seconds(1), false},
    };
    for (const auto& [now, valid] : cases) {
        EXPECT_EQ(CertificateUtils::validate(certificate, now), valid)
            << "seconds from notBefore: " << duration<double>(now - notBefore).count();
    }
}

TEST(CertificateValidityTest, AgainstTheClock) {
    const auto now = system_clock::now();
    // notBefore a day ahead; notAfter a day ago; and the host certificate as made today.
    EXPECT_FALSE(CertificateUtils::validate(
        makeCertificate("future", testing::sharedTestKey(), tenYears, now + seconds(oneYear + 86400))));
    EXPECT_FALSE(CertificateUtils::validate(
        makeCertificate("past", testing::sharedTestKey(), tenYears, now - seconds(3651 * 86400))));
    EXPECT_TRUE(CertificateUtils::validate(makeCertificate("today")));
}

TEST(CertificateValidityTest, UnreadableTimesCountAsNow) {
    EXPECT_TRUE(CertificateUtils::validate(Certificate({0x01, 0x02, 0x03})));
}

}  // namespace
}  // namespace orbilane
