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

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return out;
}

class ShareTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<FakeNotificationServer>(session_.address(),
                                                          std::vector<std::string>{"actions", "body", "persistence"});
        ASSERT_TRUE(server_->ready());
        testing::TestHostWithPhone::Setup setup;
        setup.label = "share-host";
        setup.phoneFlags = {"--incoming-capabilities", "kdeconnect.share.request", "--outgoing-capabilities",
                            "kdeconnect.share.request", "--payload-dir",
                            (testing::TestHostWithPhone::rootFor(setup.label) / "phone-received").string()};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address()};
        setup.prepare = [](const fs::path& root) { fs::create_directories(root / "files"); };
        startPair(std::move(setup));
    }

    fs::path phoneFile(const std::string& name, const std::string& bytes) {
        const fs::path path = root_ / "files" / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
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

    testing::PrivateDBus session_;
    std::unique_ptr<FakeNotificationServer> server_;
};

TEST_F(ShareTestHostTest, FilesFromThePhoneLandWholeUnderFreeNames) {
    const std::string bytes = pattern(300 * 1024);
    const fs::path file = phoneFile("f.txt", bytes);

    phoneSendsFile(file, "f.txt");
    auto started = notified("Inbound Transfer in Progress", "Receiving File from Pixel");
    ASSERT_TRUE(started) << "no start notification";
    auto saved = notified("Inbound Transfer Successful", "Received 'f.txt' from Pixel");
    ASSERT_TRUE(saved) << "no success notification";
    EXPECT_EQ(contents(downloads() / "f.txt"), bytes);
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
    EXPECT_EQ(contents(downloads() / "f(1).txt"), bytes);

    // An empty file arrives empty.
    phoneSendsFile(phoneFile("empty.txt", ""), "empty.txt");
    ASSERT_TRUE(notified("Inbound Transfer Successful", "Received 'empty.txt' from Pixel"));
    ASSERT_TRUE(fs::exists(downloads() / "empty.txt"));
    EXPECT_EQ(fs::file_size(downloads() / "empty.txt"), 0u);

    // A sender cut halfway: the partial file stays, no final name, a failure notification.
    phoneSendsFile(phoneFile("cut.bin", pattern(2 * 1024 * 1024)), "cut.bin", 1024 * 1024);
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
    EXPECT_EQ(contents(url->filePath()), "hello desktop");

    // A file: link is refused; the https link after it is the next thing opened.
    phoneSends({{"url", "file:///etc/passwd"}});
    phoneSends({{"url", "https://example.org/page"}});
    auto link = nextOpened();
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, "https://example.org/page");
}

TEST_F(ShareTestHostTest, SendFilesStreamsThePickedFileToThePhone) {
    const std::string bytes = pattern(700 * 1024);
    const fs::path file = phoneFile("picked.bin", bytes);
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.share 0"));
    ASSERT_TRUE(host_->waitForEvent("picker", Json::object(), patience));
    ASSERT_TRUE(host_->command("pick " + file.string()));
    auto payload = phone_->waitForEvent("payload", Json::object(), 60s);
    ASSERT_TRUE(payload) << "the phone never got the file";
    EXPECT_EQ((*payload)["size"], bytes.size());
    EXPECT_EQ(contents((*payload)["path"].get<std::string>()), bytes);
    ASSERT_TRUE(notified("Outbound Transfer Successful", "File sent to Pixel"));
}

}  // namespace
}  // namespace orbilane
