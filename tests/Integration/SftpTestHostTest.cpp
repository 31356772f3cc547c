// "Browse Files" end to end: the program's own application (orbilane-testhost) on host 0 of a
// private network, the link harness as the phone on host 1 answering with an offer for the
// test sshd (reached from the phone's address through a forwarder). The test host prints the
// browser page's calls and alerts.

#include "TcpForwarder.h"
#include "TestHostWithPhone.h"
#include "TestSshd.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::uint16_t offeredPort = 2222;

class SftpTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override {
        auto sshd = testing::TestSshd::require();
        if (!sshd) return;
        sshd_ = *sshd;
        folder_ = sshd_.folder("browse-end-to-end");
        sshd_.writeFile(folder_ / "photo.jpg", "jpeg");
        sshd_.makeFolder(folder_ / "DCIM");
        startPair("sftp-host",
                  {"--incoming-capabilities", "kdeconnect.sftp.request", "--outgoing-capabilities", "kdeconnect.sftp"});
        if (HasFatalFailure() || IsSkipped()) return;
        forwarder_ = std::make_unique<testing::TcpForwarder>(pair_->network().host(1), offeredPort, sshd_.port);
        ASSERT_TRUE(forwarder_->listening());
    }
    void TearDown() override {
        TestHostWithPhoneTest::TearDown();
        forwarder_.reset();
    }

    void browse() {
        ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.sftp 0"));
        ASSERT_TRUE(host_->waitForEvent("browserConnecting", {{"deviceId", phoneId_}, {"deviceName", "Pixel"}}));
        auto request = pair_->packetOnPhone("kdeconnect.sftp.request");
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["body"], (Json{{"startBrowsing", true}}));
    }

    testing::TestSshd sshd_;
    std::filesystem::path folder_;
    std::unique_ptr<testing::TcpForwarder> forwarder_;
};

TEST_F(SftpTestHostTest, AnOfferShowsThePhonesFolder) {
    if (HasFailure() || !host_) return;
    browse();
    const Json offer = {{"ip", pair_->network().address(1)}, {"port", offeredPort}, {"user", sshd_.user},
                        {"password", sshd_.password}, {"path", folder_.string()}};
    ASSERT_TRUE(pair_->phoneSends("kdeconnect.sftp", offer));
    auto shown = host_->waitForEvent("browser", {{"deviceId", phoneId_}}, 60s);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["name"], "Pixel");
    EXPECT_EQ((*shown)["items"], (Json{"DCIM", "photo.jpg"})) << shown->dump();
    EXPECT_EQ((*shown)["root"], "sftp://" + sshd_.user + "@" + pair_->network().address(1) + ":2222" +
                                    folder_.string() + "/");
    ASSERT_TRUE(host_->command("activity"));
    auto activity = host_->waitForEvent("activity");
    ASSERT_TRUE(activity);
    EXPECT_EQ((*activity)["entries"][0]["text"], "Browsing files on Pixel");
    // The password went nowhere it could be read back.
    EXPECT_EQ(host_->dump().find(sshd_.password), std::string::npos);
}

TEST_F(SftpTestHostTest, SilenceEndsInBrowseFailed) {
    if (HasFailure() || !host_) return;
    browse();
    auto alert = host_->waitForEvent("alert", {{"message", "Browse failed"}}, 40s);
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["text"], "Failed to initialize browse session for Pixel.");
    EXPECT_TRUE(host_->waitForEvent("browserDismissed", {{"deviceId", phoneId_}}));
}

}  // namespace
}  // namespace orbilane
