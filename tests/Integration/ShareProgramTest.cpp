// The share program end to end: orbilane-testhost (the tray program's App with its share
// service) on host 0 of a private network, paired with the link harness as the phone on host 1,
// a session bus of the test's own with a fake notification server for the tray's notices, and
// the share program beside the tray, on the tray's home. orbilane-sharehost plays the user
// through stdin; the real program is started as a file manager starts it, from its desktop
// entry's Exec line, on an X server of the test's own and clicked with xdotool.

#include "FakeNotificationServer.h"
#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "Shared/AppDefaultsStore.h"
#include "TestHostWithPhone.h"

#include "Core/Utils/Url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using testing::HarnessProcess;
using Json = nlohmann::json;

constexpr auto sharePatience = 60s;

class ShareProgramTest : public testing::TestHostWithPhoneSharingTest {
protected:
    ShareProgramTest() : TestHostWithPhoneSharingTest("share-program") {}

    void SetUp() override {
        TestHostWithPhoneSharingTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The tray program has published the phone for the share program.
        const auto deadline = std::chrono::steady_clock::now() + sharePatience;
        while (store().reachableDevices().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(store().reachableDevices().size(), 1u) << "the tray program never published the phone";
    }

    void TearDown() override {
        for (auto* share : {share_.get(), program_.get()}) {
            if (!share) continue;
            if (HasFailure()) std::cerr << share->dump();
            if (!share->waitForExit(0ms)) ::kill(share->pid(), SIGKILL);
        }
        TestHostWithPhoneTest::TearDown();
    }

    // The hand-off store of the tray program's home.
    AppDefaultsStore store() const {
        const fs::path config = root_ / "desktop" / "config";
        const std::string suite(AppDefaultsStore::suiteName);
        return AppDefaultsStore(std::make_shared<UserDefaults>(
            config / (suite + ".json"), UserDefaults::CrossProcess{config / (suite + ".lock")}));
    }

    std::vector<std::string> shareEnvironment() const {
        return {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "ORBILANE_HOME=" + (root_ / "desktop").string(),
                "ORBILANE_LOG_LEVEL=debug"};
    }

    // orbilane-sharehost with these arguments, beside the tray program.
    std::unique_ptr<HarnessProcess> startShareHost(const std::vector<std::string>& args) {
        auto environment = shareEnvironment();
        environment.push_back("QT_QPA_PLATFORM=offscreen");
        auto host = testing::startOnHost(pair_->network().host(0), environment, ORBILANE_SHAREHOST_PATH, args, "share");
        EXPECT_TRUE(host);
        return host;
    }

    // The next payload the phone saved whole; its bytes.
    std::optional<std::string> phoneSaved() {
        auto payload = phone_->waitForEvent("payload", Json::object(), sharePatience);
        if (!payload) return std::nullopt;
        return fileBytes((*payload)["path"].get<std::string>());
    }
    // The file name of the next file the phone was sent.
    std::optional<std::string> phoneGotFile() {
        auto packet = pair_->packetOnPhone("kdeconnect.share.request");
        while (packet && !(*packet)["body"].contains("filename")) packet = pair_->packetOnPhone("kdeconnect.share.request");
        return packet ? std::optional<std::string>((*packet)["body"]["filename"]) : std::nullopt;
    }

    std::unique_ptr<HarnessProcess> share_;
    std::unique_ptr<HarnessProcess> program_;
};

TEST_F(ShareProgramTest, TwoFilesAndATextReachThePhoneAndTheBubbleTurnsSent) {
    const std::string first = patternBytes(300 * 1024, 1);
    const std::string second = patternBytes(40 * 1024, 2);
    const fs::path spaced = testFile("a b \xc3\xa9.txt", first);
    testFile("second.bin", second);
    // The second as a file URI, as a file manager passes it.
    share_ = startShareHost(
        {spaced.string(), Url::fromFilePath(root_ / "files" / "second.bin").string(), "--text", "hello"});
    ASSERT_TRUE(share_);
    auto devices = share_->waitForEvent("devices", Json::object(), sharePatience);
    ASSERT_TRUE(devices);
    ASSERT_EQ((*devices)["devices"].size(), 1u) << devices->dump();
    EXPECT_EQ((*devices)["devices"][0], (Json{{"id", phoneId_}, {"name", "Pixel"}, {"type", "phone"}}));
    ASSERT_TRUE(share_->waitForEvent("button", {{"title", "Cancel"}}));

    ASSERT_TRUE(share_->command("pick 0"));
    ASSERT_TRUE(share_->waitForEvent("statuses", {{"statuses", {"transferring"}}}, sharePatience));
    ASSERT_TRUE(share_->waitForEvent("button", {{"title", "Done"}}));

    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        auto name = phoneGotFile();
        ASSERT_TRUE(name) << "the phone was sent " << names.size() << " files";
        names.push_back(*name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a b \xc3\xa9.txt", "second.bin"}));
    std::vector<std::string> saved;
    for (int i = 0; i < 2; ++i) {
        auto bytes = phoneSaved();
        ASSERT_TRUE(bytes) << "the phone saved " << saved.size() << " files";
        saved.push_back(*bytes);
    }
    std::sort(saved.begin(), saved.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    EXPECT_TRUE(saved[0] == first) << "the first file arrived changed";
    EXPECT_TRUE(saved[1] == second) << "the second file arrived changed";
    auto text = phone_->waitFor(
        [](const Json& line) {
            return line.value("event", "") == "servicePacket" && line["packet"]["body"].contains("text");
        },
        sharePatience);
    ASSERT_TRUE(text) << "the phone never got the text";
    EXPECT_EQ((*text)["packet"]["body"]["text"], "hello");

    ASSERT_TRUE(share_->waitForEvent("statuses", {{"statuses", {"sent"}}}, sharePatience));
    // A sent device takes no further pick.
    ASSERT_TRUE(share_->command("pick 0"));
    ASSERT_TRUE(share_->command("dismiss"));
    ASSERT_TRUE(share_->waitForEvent("exit", {{"status", 0}}, sharePatience));
    EXPECT_EQ(share_->waitForExit(30s), 0);
    EXPECT_TRUE(store().transferStatuses().empty()) << "the status table outlived the sheet";
}

// The file cannot be read when the tray program takes the hand-off: "failed"; put back, a second
// pick of the same run sends it, and SIGTERM ends the run. The tray program is held off with a hand-off of another run
// that it never heard of, which the share program waits for before it writes its own.
TEST_F(ShareProgramTest, AnUnreadableFileFailsAndASecondPickSendsItOnceItIsBack) {
    const std::string bytes = patternBytes(64 * 1024, 3);
    const fs::path path = testFile("later.txt", bytes);
    ASSERT_TRUE(store().writeHandoff({"another-device", {}, {"from another run"}}));
    share_ = startShareHost({path.string()});
    ASSERT_TRUE(share_ && share_->waitForEvent("devices", Json::object(), sharePatience));
    ASSERT_TRUE(share_->command("pick 0"));
    ASSERT_TRUE(share_->waitForEvent("statuses", {{"statuses", {"transferring"}}}, sharePatience));
    ASSERT_TRUE(share_->waitForStderr("Waiting for Orbilane to take the hand-off to another-device", sharePatience));
    // Read and waiting: the file goes, then the slot frees and the hand-off goes out.
    fs::rename(path, root_ / "later.away");
    EXPECT_EQ(store().takeHandoff().selectedDevice, "another-device");
    ASSERT_TRUE(share_->waitForEvent("statuses", {{"statuses", {"failed"}}}, sharePatience));
    EXPECT_TRUE(server_->waitForNotify(
        [](const FakeNotificationServer::Notification& n) { return n.body.find("could not be read") != std::string::npos; },
        sharePatience));
    // The button stays Done; the failed device can be picked again.
    ASSERT_TRUE(share_->command("state"));
    ASSERT_TRUE(share_->waitForEvent("button", {{"title", "Done"}}));

    fs::rename(root_ / "later.away", path);
    ASSERT_TRUE(share_->command("pick 0"));
    ASSERT_TRUE(share_->waitForEvent("statuses", {{"statuses", {"transferring"}}}, sharePatience));
    auto saved = phoneSaved();
    ASSERT_TRUE(saved) << "the phone never got the file";
    EXPECT_TRUE(*saved == bytes);
    ASSERT_TRUE(share_->waitForEvent("statuses", {{"statuses", {"sent"}}}, sharePatience));
    // SIGTERM ends the run as closing the sheet does: status 0 after a pick, the table cleared.
    EXPECT_FALSE(store().transferStatuses().empty());
    ASSERT_EQ(::kill(share_->pid(), SIGTERM), 0);
    ASSERT_TRUE(share_->waitForEvent("exit", {{"status", 0}}, sharePatience));
    EXPECT_EQ(share_->waitForExit(30s), 0);
    EXPECT_TRUE(store().transferStatuses().empty());

    // Once the tray program has quit, a new run offers nothing and Cancel ends it with 1.
    pair_->quitHost();
    EXPECT_EQ(store().appLastHeartbeat(), 0.0);
    share_ = startShareHost({path.string()});
    ASSERT_TRUE(share_);
    auto devices = share_->waitForEvent("devices", Json::object(), sharePatience);
    ASSERT_TRUE(devices);
    EXPECT_TRUE((*devices)["devices"].empty()) << devices->dump();
    ASSERT_TRUE(share_->command("pick 0"));
    ASSERT_TRUE(share_->waitForEvent("error", {{"command", "pick"}}));
    ASSERT_TRUE(share_->command("dismiss"));
    ASSERT_TRUE(share_->waitForEvent("exit", {{"status", 1}}, sharePatience));
    EXPECT_EQ(share_->waitForExit(30s), 1);
    EXPECT_TRUE(share_->waitForStderr("Share cancelled by the user", 0ms));
}

// The command a file manager runs for a file: the desktop entry's Exec line with %U replaced.
std::vector<std::string> execLineFor(const std::string& uri) {
    std::ifstream in(ORBILANE_SHARE_DESKTOP_FILE);
    std::string line;
    std::vector<std::string> words;
    while (std::getline(in, line)) {
        if (line.rfind("Exec=", 0) != 0) continue;
        std::istringstream split(line.substr(5));
        for (std::string word; split >> word;) {
            if (word == "%U") {
                words.push_back(uri);
            } else if (words.empty() && word == "orbilane-share") {
                words.push_back(ORBILANE_SHARE_PROGRAM_PATH);  // where the build put it
            } else {
                words.push_back(word);
            }
        }
        break;
    }
    return words;
}

bool runXdotool(const std::string& display, const std::string& arguments, std::string* output = nullptr) {
    FILE* pipe = ::popen(("DISPLAY=" + display + " timeout 30 xdotool " + arguments).c_str(), "r");
    if (!pipe) return false;
    char buffer[256];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return status == 0;
}

TEST_F(ShareProgramTest, TheProgramStartedFromItsDesktopEntryShowsThePhoneAndAClickSendsTheFile) {
    if (!testing::PrivateXvfb::installed() || std::system("command -v xdotool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    testing::PrivateXvfb x;
    ASSERT_TRUE(x.running());
    const std::string bytes = patternBytes(120 * 1024, 4);
    const fs::path path = testFile("from the file manager %.txt", bytes);
    const auto command = execLineFor(Url::fromFilePath(path).string());
    ASSERT_EQ(command.size(), 2u) << "unexpected Exec line";
    auto environment = shareEnvironment();
    environment.insert(environment.end(), {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb"});
    program_ = testing::startOnHost(pair_->network().host(0), environment, command[0], {command[1]}, "orbilane-share");
    ASSERT_TRUE(program_);

    std::string found;
    ASSERT_TRUE(runXdotool(x.display(), "search --sync --onlyvisible --name '^Orbilane Share$'", &found))
        << "the sheet never showed";
    const std::string window = std::to_string(std::strtoul(found.c_str(), nullptr, 10));
    // The first bubble: the grid's first column, under the header.
    ASSERT_TRUE(runXdotool(x.display(), "mousemove --sync --window " + window + " 63 85 click 1"));
    auto saved = phoneSaved();
    ASSERT_TRUE(saved) << "the click sent nothing";
    EXPECT_TRUE(*saved == bytes);

    // Done: Return closes the sheet with status 0.
    ASSERT_TRUE(runXdotool(x.display(), "windowfocus --sync " + window + " key Return"));
    EXPECT_EQ(program_->waitForExit(30s), 0);
}

}  // namespace
}  // namespace orbilane
