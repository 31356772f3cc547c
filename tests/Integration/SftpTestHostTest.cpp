// "Browse Files" end to end: the program's own application (orbilane-testhost) on host 0 of a
// private network, with an Xvfb of the test's own, the link harness as the phone on host 1 answering with an offer for the
// test sshd (reached from the phone's address through a forwarder). The test host prints the
// browser page's calls and alerts, and the control center shows the browser, which the test
// drives as the user would. The program logs in twice (listing and changes) and opens no pool
// of sessions for thumbnails it never shows.

#include "PrivateXvfb.h"
#include "TcpForwarder.h"
#include "TestHostWithPhone.h"
#include "TestSshd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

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
        if (!xvfb_.running()) GTEST_SKIP() << "no Xvfb";
        testing::TestHostWithPhone::Setup setup;
        setup.label = "sftp-host";
        setup.phoneFlags = {"--incoming-capabilities", "kdeconnect.sftp.request", "--outgoing-capabilities",
                            "kdeconnect.sftp"};
        setup.unset = {"WAYLAND_DISPLAY"};
        setup.environment = {"DISPLAY=" + xvfb_.display(), "QT_QPA_PLATFORM=xcb"};
        startPair(std::move(setup));
        if (HasFatalFailure() || IsSkipped()) return;
        forwarder_ = std::make_unique<testing::TcpForwarder>(pair_->network().host(1), offeredPort, sshd_.port);
        ASSERT_TRUE(forwarder_->listening());
    }
    void TearDown() override {
        TestHostWithPhoneTest::TearDown();
        forwarder_.reset();
    }

    void offer() {
        const Json offer = {{"ip", pair_->network().address(1)}, {"port", offeredPort}, {"user", sshd_.user},
                            {"password", sshd_.password}, {"path", folder_.string()}};
        ASSERT_TRUE(pair_->phoneSends("kdeconnect.sftp", offer));
    }

    // The control center after `command` ("cc ..."), once `until` holds for it (or patience ends).
    std::optional<Json> controlCenter(const std::string& command, const std::function<bool(const Json&)>& until = {}) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::optional<Json> last;
        do {
            if (!host_->command(command)) return std::nullopt;
            last = host_->waitForEvent("controlCenter", Json::object(), 30s);
            if (!last || !until || until(*last)) return last;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return last;
    }

    // The file's bytes once they equal `expected` (or patience ends).
    static std::string contentOnceEqual(const std::filesystem::path& file, const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string content;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            content = bytes.str();
            if (content == expected) break;
            std::this_thread::sleep_for(100ms);
        }
        return content;
    }

    void browse() {
        ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.sftp 0"));
        ASSERT_TRUE(host_->waitForEvent("browserConnecting", {{"deviceId", phoneId_}, {"deviceName", "Pixel"}}));
        auto request = pair_->packetOnPhone("kdeconnect.sftp.request");
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["body"], (Json{{"startBrowsing", true}}));
    }

    testing::PrivateXvfb xvfb_;
    testing::TestSshd sshd_;
    std::filesystem::path folder_;
    std::unique_ptr<testing::TcpForwarder> forwarder_;
};

TEST_F(SftpTestHostTest, AnOfferShowsThePhonesFolder) {
    if (HasFailure() || !host_) return;
    browse();
    offer();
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
    // The changes' session logs in after the listing; nothing more follows it.
    const auto settle = std::chrono::steady_clock::now() + 3s;
    while (forwarder_->onwardPorts().size() < 2 && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);
    const auto accepted = sshd_.acceptedPorts();
    std::size_t logins = 0;
    for (auto port : forwarder_->onwardPorts()) logins += accepted.count(port);
    EXPECT_GE(logins, 1u);
    EXPECT_LE(logins, 2u) << "the program logged in more often than browsing needs";
    // The password went nowhere it could be read back.
    EXPECT_EQ(host_->dump().find(sshd_.password), std::string::npos);
}

TEST_F(SftpTestHostTest, TheControlCenterBrowsesSavesAndUploads) {
    if (HasFailure() || !host_) return;
    std::string big(300 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    sshd_.writeFile(folder_ / "big.bin", big);
    browse();
    offer();
    ASSERT_TRUE(host_->waitForEvent("browser", {{"deviceId", phoneId_}}, 60s));
    const std::vector<std::string> listing = {"DCIM", "big.bin", "photo.jpg"};
    auto shown = controlCenter("cc browser", [&](const Json& state) {
        return state.contains("browser") && state["browser"]["items"] == Json(listing);
    });
    ASSERT_TRUE(shown && shown->contains("browser")) << (shown ? shown->dump() : "no answer");
    const auto& browser = (*shown)["browser"];
    EXPECT_EQ((*shown)["detail"], "browser");
    EXPECT_EQ(browser["state"], "grid");
    EXPECT_EQ(browser["title"], "Pixel");
    EXPECT_EQ(browser["crumbs"], (Json{"Root"}));
    EXPECT_EQ(browser["back"], true);

    // "Save to Downloads": the bar at once, then the very bytes in the Downloads folder.
    auto saving = controlCenter("cc browser-save big.bin");
    ASSERT_TRUE(saving && saving->contains("browser"));
    EXPECT_EQ((*saving)["browser"]["transfer"], "Downloading \u201Cbig.bin\u201D\u2026");
    EXPECT_TRUE(contentOnceEqual(root_ / "desktop" / "downloads" / "big.bin", big) == big);
    // The listing is loaded again after the save; a drop waits for the grid, as a user would.
    EXPECT_TRUE(controlCenter("cc browser", [](const Json& state) {
        return state.contains("browser") && state["browser"]["transfer"].is_null() &&
               state["browser"]["state"] == "grid";
    }));

    // A local file dropped on the items lands in the phone's folder and in the listing.
    const auto local = root_ / "notes from the desktop.txt";
    std::ofstream(local, std::ios::binary) << "dropped";
    ASSERT_TRUE(controlCenter("cc browser-drop " + local.string()));
    EXPECT_EQ(contentOnceEqual(folder_ / "notes from the desktop.txt", "dropped"), "dropped");
    auto after = controlCenter("cc browser", [](const Json& state) {
        return state.contains("browser") && state["browser"]["items"].size() == 4;
    });
    ASSERT_TRUE(after && after->contains("browser"));
    EXPECT_EQ((*after)["browser"]["items"], (Json{"DCIM", "big.bin", "notes from the desktop.txt", "photo.jpg"}));
}

// The longest name the disk takes is saved under that name; a save that fails says so where
// the user looks: the browser's message line and the activity list name the file and the phone.
TEST_F(SftpTestHostTest, SavesTheLongestNameAndSaysWhenASaveFails) {
    if (HasFailure() || !host_) return;
    const std::string longest = std::string(251, 'L') + ".txt";
    sshd_.writeFile(folder_ / longest, "long");
    sshd_.writeFile(folder_ / "locked.bin", "secret");
    ::chmod((folder_ / "locked.bin").c_str(), 0);
    browse();
    offer();
    ASSERT_TRUE(host_->waitForEvent("browser", {{"deviceId", phoneId_}}, 60s));
    auto shown = controlCenter("cc browser", [](const Json& state) {
        return state.contains("browser") && state["browser"]["items"].size() == 4;
    });
    ASSERT_TRUE(shown && shown->contains("browser")) << (shown ? shown->dump() : "no answer");

    ASSERT_TRUE(controlCenter("cc browser-save " + longest));
    EXPECT_EQ(contentOnceEqual(root_ / "desktop" / "downloads" / longest, "long"), "long");
    EXPECT_TRUE(controlCenter("cc browser", [](const Json& state) {
        return state.contains("browser") && state["browser"]["transfer"].is_null() &&
               state["browser"]["state"] == "grid";
    }));

    const std::string failed = "Could not save \u201Clocked.bin\u201D from Pixel: ";
    ASSERT_TRUE(controlCenter("cc browser-save locked.bin"));
    auto message = controlCenter("cc browser", [](const Json& state) {
        return state.contains("browser") && state["browser"]["state"] == "message";
    });
    ASSERT_TRUE(message && message->contains("browser")) << (message ? message->dump() : "no answer");
    EXPECT_TRUE((*message)["browser"]["message"].get<std::string>().starts_with(failed)) << message->dump();
    ASSERT_TRUE(host_->command("activity"));
    auto activity = host_->waitForEvent("activity");
    ASSERT_TRUE(activity);
    EXPECT_TRUE((*activity)["entries"][0]["text"].get<std::string>().starts_with(failed)) << activity->dump();
    EXPECT_FALSE(std::filesystem::exists(root_ / "desktop" / "downloads" / "locked.bin"));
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
