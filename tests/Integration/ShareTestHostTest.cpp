// Sharing through the program's own application: orbilane-testhost (the App with its share
// service, desktop notification center and presenter) on host 0 of a private network, the link
// harness as the phone on host 1, real TLS payloads between them, and a fake notification
// server on a session bus of the test's own. The host's opener and file picker are its seams:
// opened URLs come back as `opened` lines, and `pick` answers the picker.

#include "FakeNotificationServer.h"
#include "PrivateDBus.h"
#include "TestHostWithPhone.h"

#include "Core/Utils/Url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using Json = nlohmann::json;
using Notification = FakeNotificationServer::Notification;

constexpr auto patience = 30s;

class ShareTestHostTest : public testing::TestHostWithPhoneSharingTest {
protected:
    ShareTestHostTest() : TestHostWithPhoneSharingTest("share-host") {}

    void phoneSendsFile(const fs::path& file, const std::string& name, std::optional<std::size_t> cutAfter = {}) {
        const Json packet = {{"type", "kdeconnect.share.request"}, {"body", {{"filename", name}}}};
        const std::string verb = cutAfter ? "send-payload-cut " + std::to_string(*cutAfter) : "send-payload";
        ASSERT_TRUE(phone_->command(verb + " " + file.string() + " " + packet.dump()));
    }
    void phoneSends(const Json& body) {
        ASSERT_TRUE(phone_->command("send " + Json{{"type", "kdeconnect.share.request"}, {"body", body}}.dump()));
    }
    // The next notification about the phone whose text holds both parts (the subtitle heads
    // the body on this desktop).
    std::optional<Notification> notified(const std::string& subtitle, const std::string& bodyPart) {
        return server_->waitForNotify(
            [&](const Notification& n) {
                return n.summary == "Pixel" && n.body.find(subtitle) != std::string::npos &&
                       n.body.find(bodyPart) != std::string::npos;
            },
            patience);
    }
    std::optional<std::string> nextOpened() {
        auto line = host_->waitForEvent("opened", Json::object(), patience);
        return line ? std::optional<std::string>((*line)["url"]) : std::nullopt;
    }

    fs::path downloads() const { return root_ / "desktop" / "downloads"; }

};

TEST_F(ShareTestHostTest, FilesFromThePhoneLandWholeUnderFreeNames) {
    const std::string bytes = patternBytes(300 * 1024);
    const fs::path file = testFile("f.txt", bytes);

    phoneSendsFile(file, "f.txt");
    auto started = notified("Inbound Transfer in Progress", "Receiving File from Pixel");
    ASSERT_TRUE(started) << "no start notification";
    auto saved = notified("Inbound Transfer Successful", "Received 'f.txt' from Pixel");
    ASSERT_TRUE(saved) << "no success notification";
    EXPECT_EQ(fileBytes(downloads() / "f.txt"), bytes);
    EXPECT_EQ(saved->actionLabel("openfile"), "Open");

    // The start and end share one notification; "Open" opens the saved file.
    EXPECT_TRUE(saved->replacesId == started->id || saved->id == started->id);
    server_->invokeAction(saved->id, "openfile");
    auto opened = nextOpened();
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Url::fromFilePath(downloads() / "f.txt").string());

    // The same name again: f(1).txt beside it.
    phoneSendsFile(file, "f.txt");
    ASSERT_TRUE(notified("Inbound Transfer Successful", "Received 'f(1).txt' from Pixel"));
    EXPECT_EQ(fileBytes(downloads() / "f(1).txt"), bytes);

    // An empty file arrives empty.
    phoneSendsFile(testFile("empty.txt", ""), "empty.txt");
    ASSERT_TRUE(notified("Inbound Transfer Successful", "Received 'empty.txt' from Pixel"));
    ASSERT_TRUE(fs::exists(downloads() / "empty.txt"));
    EXPECT_EQ(fs::file_size(downloads() / "empty.txt"), 0u);

    // A sender cut halfway: the partial file stays, no final name, a failure notification.
    phoneSendsFile(testFile("cut.bin", patternBytes(2 * 1024 * 1024)), "cut.bin", 1024 * 1024);
    ASSERT_TRUE(notified("Inbound Transfer Failed", "Received 'cut.bin' from Pixel"));
    EXPECT_TRUE(fs::exists(downloads() / "cut.bin.part"));
    EXPECT_FALSE(fs::exists(downloads() / "cut.bin"));
}

TEST_F(ShareTestHostTest, TextsAndWebLinksOpenOtherLinksDoNot) {
    phoneSends({{"text", "hello desktop"}, {"filename", "note.sh"}});
    auto text = nextOpened();
    ASSERT_TRUE(text);
    const auto url = Url::parse(*text);
    ASSERT_TRUE(url && url->isFileUrl()) << *text;
    EXPECT_EQ(url->lastPathComponent(), "note.sh.txt");
    EXPECT_EQ(fileBytes(url->filePath()), "hello desktop");

    // A file: link is refused; the https link after it is the next thing opened.
    phoneSends({{"url", "file:///etc/passwd"}});
    phoneSends({{"url", "https://example.org/page"}});
    auto link = nextOpened();
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, "https://example.org/page");
}

TEST_F(ShareTestHostTest, SendFilesStreamsThePickedFileToThePhone) {
    const std::string bytes = patternBytes(700 * 1024);
    const fs::path file = testFile("picked.bin", bytes);
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.share 0"));
    ASSERT_TRUE(host_->waitForEvent("picker", Json::object(), patience));
    ASSERT_TRUE(host_->command("pick " + file.string()));
    auto payload = phone_->waitForEvent("payload", Json::object(), 60s);
    ASSERT_TRUE(payload) << "the phone never got the file";
    EXPECT_EQ((*payload)["size"], bytes.size());
    EXPECT_EQ(fileBytes((*payload)["path"].get<std::string>()), bytes);
    ASSERT_TRUE(notified("Outbound Transfer Successful", "File sent to Pixel"));
}

}  // namespace
}  // namespace orbilane
