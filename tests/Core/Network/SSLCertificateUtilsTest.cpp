#include "Core/Network/SSLCertificateUtils.h"
#include "Core/Configuration/CertificateTestSupport.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

TEST(SSLCertificateUtilsTest, CertificatesMatchComparesDER) {
    const Certificate first = testing::makeCertificate("first");
    // Same key and names, other validity: only the DER tells them apart.
    const Certificate second = testing::makeCertificate("first", testing::sharedTestKey(), 60);
    X509Ptr tls = first.x509();
    ASSERT_TRUE(tls);

    testing::LogCapture log;
    EXPECT_TRUE(SSLCertificateUtils::certificatesMatch(tls.get(), first));
    EXPECT_FALSE(SSLCertificateUtils::certificatesMatch(tls.get(), second));
    EXPECT_FALSE(SSLCertificateUtils::certificatesMatch(nullptr, first));
    EXPECT_TRUE(log.records().empty());

    EXPECT_FALSE(SSLCertificateUtils::certificatesMatch(tls.get(), Certificate({0x30, 0x00})));
    EXPECT_TRUE(log.contains("network", "Failed to convert SecCertificate for comparison: "));
}

TEST(SSLCertificateUtilsTest, CreateSecCertificateKeepsTheDER) {
    const Certificate original = testing::makeCertificate("convert");
    X509Ptr tls = original.x509();
    EXPECT_EQ(SSLCertificateUtils::createSecCertificate(tls.get()), original);

    testing::LogCapture log;
    EXPECT_FALSE(SSLCertificateUtils::createSecCertificate(nullptr));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].category, "network");
    EXPECT_EQ(log.records()[0].level, LogLevel::error);
}

}  // namespace
}  // namespace orbilane
