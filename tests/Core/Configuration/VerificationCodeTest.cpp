#include "Core/Configuration/CertificateUtils.h"
#include "Core/Configuration/CertificateTestSupport.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace orbilane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The code as defined, from the exact bytes that are hashed.
std::string codeOf(const Bytes& hashedInput) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(hashedInput.data(), hashedInput.size(), digest, &length, EVP_sha256(), nullptr), 1);
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X %02X%02X", digest[0], digest[1], digest[2], digest[3]);
    return text;
}

TEST(VerificationCodeTest, HashesGreaterKeyThenSmallerThenTimestamp) {
    struct Case {
        const char* name;
        Bytes local;
        Bytes remote;
        std::optional<std::int64_t> timestamp;
        Bytes hashed;
    };
    const Bytes abc = bytes("abc");
    const Case cases[] = {
        {"empty key is smallest", {}, abc, std::nullopt, abc},
        {"prefix is smaller", bytes("ab"), abc, std::nullopt, bytes("abcab")},
        {"bytes compare unsigned", {0x01}, {0xFF}, std::nullopt, {0xFF, 0x01}},
        {"first differing byte decides", {0x80, 0x00}, {0x7F, 0xFF, 0xFF}, std::nullopt, {0x80, 0x00, 0x7F, 0xFF, 0xFF}},
        {"equal keys", bytes("k"), bytes("k"), std::nullopt, bytes("kk")},
        {"timestamp zero", {}, abc, 0, bytes("abc0")},
        {"negative timestamp", {}, abc, -42, bytes("abc-42")},
        {"pairing timestamp", bytes("ab"), abc, 1700000000, bytes("abcab1700000000")},
        {"largest timestamp", {}, abc, std::numeric_limits<std::int64_t>::max(), bytes("abc9223372036854775807")},
        {"smallest timestamp", {}, abc, std::numeric_limits<std::int64_t>::min(), bytes("abc-9223372036854775808")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = codeOf(c.hashed);
        EXPECT_EQ(CertificateUtils::pairVerificationCode(c.local, c.remote, c.timestamp), expected);
        EXPECT_EQ(CertificateUtils::pairVerificationCode(c.remote, c.local, c.timestamp), expected);
    }
    // SHA-256("abc") begins ba7816bf.
    EXPECT_EQ(CertificateUtils::pairVerificationCode(Bytes{}, abc, std::nullopt), "BA78 16BF");
    EXPECT_NE(CertificateUtils::pairVerificationCode(Bytes{}, abc, std::nullopt),
              CertificateUtils::pairVerificationCode(Bytes{}, abc, 0));
}

// Known answer from the openssl command alone: it extracts both SubjectPublicKeyInfos and
// hashes greater ‖ smaller ‖ timestamp.
TEST(VerificationCodeTest, MatchesOpenSslOverTheCertificatesPublicKeys) {
    auto otherKey = testing::generateRsaKey();
    const Certificate local = testing::makeCertificate("local");
    const Certificate remote = testing::makeCertificate("remote", otherKey.get());
    const auto dir = testing::freshDirectory("code");
    const std::string openssl = testing::opensslBin();

    std::vector<Bytes> spki;
    for (const auto& [name, certificate] : {std::pair{"local", &local}, std::pair{"remote", &remote}}) {
        const auto der = dir / (std::string(name) + ".der");
        const auto out = dir / (std::string(name) + ".spki");
        testing::writeFile(der, certificate->der());
        auto result = testing::runCommand(openssl + " x509 -inform DER -in " + der.string() + " -pubkey -noout | " +
                                          openssl + " pkey -pubin -outform DER -out " + out.string());
        ASSERT_EQ(result.exitCode, 0) << result.output;
        spki.push_back(testing::readFile(out));
        EXPECT_EQ(CertificateUtils::publicKeyDERBytes(*certificate), spki.back());
    }
    const bool localGreater = std::lexicographical_compare(spki[1].begin(), spki[1].end(), spki[0].begin(), spki[0].end());
    const auto greater = dir / (localGreater ? "local.spki" : "remote.spki");
    const auto smaller = dir / (localGreater ? "remote.spki" : "local.spki");

    const std::pair<std::optional<std::int64_t>, std::string> timestamps[] = {
        {std::nullopt, ""}, {1700000000, "1700000000"}, {0, "0"}};
    for (const auto& [timestamp, text] : timestamps) {
        SCOPED_TRACE(text);
        const auto input = dir / "input.bin";
        auto digest = testing::runCommand("cat " + greater.string() + " " + smaller.string() + " > " + input.string() +
                                          " && printf '%s' '" + text + "' >> " + input.string() + " && " + openssl +
                                          " dgst -sha256 -r " + input.string());
        ASSERT_EQ(digest.exitCode, 0) << digest.output;
        ASSERT_GE(digest.output.size(), 8u);
        std::string expected = digest.output.substr(0, 4) + " " + digest.output.substr(4, 4);
        std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char ch) { return std::toupper(ch); });

        EXPECT_EQ(CertificateUtils::pairVerificationCode(local, remote, timestamp), expected);
        EXPECT_EQ(CertificateUtils::pairVerificationCode(remote, local, timestamp), expected);
    }
}

TEST(VerificationCodeTest, UnparsableCertificateGivesNoCode) {
    const Certificate valid = testing::makeCertificate("valid");
    const Certificate broken({0x30, 0x03, 0x02, 0x01, 0x01});
    for (const auto& [local, remote] : {std::pair{&broken, &valid}, std::pair{&valid, &broken}}) {
        testing::LogCapture log;
        EXPECT_FALSE(CertificateUtils::pairVerificationCode(*local, *remote, 1700000000));
        EXPECT_TRUE(log.contains("config", "Failed to extract public key SPKI DER: "));
        EXPECT_TRUE(log.contains("config", "Failed to extract public keys for verification code generation"));
        for (const auto& record : log.records()) EXPECT_EQ(record.level, LogLevel::error) << record.message;
    }
    testing::LogCapture log;
    EXPECT_FALSE(CertificateUtils::publicKeyDERBytes(broken));
    EXPECT_TRUE(log.contains("config", "Failed to extract public key SPKI DER: "));
}

TEST(FingerprintTest, MatchesOpenSslSha256Fingerprint) {
    const auto dir = testing::freshDirectory("fingerprint");
    auto otherKey = testing::generateRsaKey();
    const Certificate certificates[] = {testing::makeCertificate("one"), testing::makeCertificate("two", otherKey.get())};
    for (const auto& certificate : certificates) {
        const std::string fingerprint = CertificateUtils::sha256FormattedDigestString(certificate);
        EXPECT_EQ(fingerprint.size(), 95u);
        EXPECT_EQ(std::count(fingerprint.begin(), fingerprint.end(), ' '), 31);
        EXPECT_TRUE(std::all_of(fingerprint.begin(), fingerprint.end(),
                                [](char ch) { return ch == ' ' || std::isdigit(ch) || (ch >= 'A' && ch <= 'F'); }))
            << fingerprint;

        const auto path = dir / "cert.der";
        testing::writeFile(path, certificate.der());
        auto result = testing::runCommand(testing::opensslBin() + " x509 -inform DER -in " + path.string() +
                                          " -noout -fingerprint -sha256");
        ASSERT_EQ(result.exitCode, 0) << result.output;
        auto equals = result.output.find('=');
        ASSERT_NE(equals, std::string::npos) << result.output;
        std::string expected = result.output.substr(equals + 1);
        while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
        std::replace(expected.begin(), expected.end(), ':', ' ');
        EXPECT_EQ(fingerprint, expected);

        const auto digest = CertificateUtils::sha256Digest(certificate);
        EXPECT_EQ(fingerprint.substr(0, 2), fmt::format("{:02X}", digest[0]));
        EXPECT_EQ(fingerprint.substr(93, 2), fmt::format("{:02X}", digest[31]));
    }
}

}  // namespace
}  // namespace orbilane
