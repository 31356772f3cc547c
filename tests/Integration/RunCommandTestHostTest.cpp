// Run commands end to end: orbilane-testhost (the program's App with its run-command service and
// editor) on host 0 of a private network, the link harness as the phone on host 1. The phone is
// asked for its list and gets ours, a command added in the editor reaches it, its {"key"} runs
// that command and nothing else, and its own list becomes the device's command menu, which
// "Run Command" shows in the control center.

#include "TestHostWithPhone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto patience = testing::TestHostWithPhone::patience;

bool waitForFile(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class RunCommandTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override {
        const std::string types = "kdeconnect.runcommand,kdeconnect.runcommand.request";
        startPair("runcommand-host", {"--incoming-capabilities", types, "--outgoing-capabilities", types});
        if (IsSkipped() || HasFailure()) return;
        fs::create_directories(root_ / "out");
    }

    // The body of the next packet of this type that reached the phone.
    std::optional<Json> packetOnPhone(const std::string& type) {
        auto packet = pair_->packetOnPhone(type);
        return packet ? std::optional<Json>((*packet)["body"]) : std::nullopt;
    }
    std::optional<Json> listOnPhone() {
        auto body = packetOnPhone("kdeconnect.runcommand");
        if (!body || !(*body)["commandList"].is_string()) return std::nullopt;
        return Json::parse((*body)["commandList"].get<std::string>());
    }
    void phoneSends(const std::string& type, const Json& body) { ASSERT_TRUE(pair_->phoneSends(type, body)); }
    std::optional<Json> hostAnswer(const std::string& command, const char* event) {
        if (!host_->command(command)) return std::nullopt;
        return host_->waitForEvent(event, Json::object(), patience);
    }
};

TEST_F(RunCommandTestHostTest, OurCommandsReachThePhoneAndItsKeyRunsOnlyThem) {
    // Set-up: the phone is asked for its list and gets ours, empty so far.
    auto request = packetOnPhone("kdeconnect.runcommand.request");
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (Json{{"requestCommandList", true}}));
    auto first = listOnPhone();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Json::object());

    // The editor opens empty; a command added there reaches the phone at once.
    auto window = hostAnswer("run-commands", "runCommandsWindow");
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["title"], "Run Commands");
    EXPECT_EQ((*window)["emptyState"], true);
    const fs::path made = root_ / "out" / "made";
    const std::string touch = "touch '" + made.string() + "'";
    window = hostAnswer("run-commands add " + Json{{"name", "Touch test"}, {"command", touch}}.dump(),
                        "runCommandsWindow");
    ASSERT_TRUE(window);
    ASSERT_EQ((*window)["commands"].size(), 1u);
    const std::string key = (*window)["commands"][0]["uuid"];
    auto list = listOnPhone();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (Json{{key, {{"name", "Touch test"}, {"command", touch}}}}));

    // Keys that are not ours, shell text among them, and a command of the phone's own run
    // nothing; packets are handled in order, so once a later command has run they are done.
    const fs::path injected = root_ / "out" / "injected";
    const std::string inject = "touch '" + injected.string() + "'";
    phoneSends("kdeconnect.runcommand.request", {{"key", "no-such-key"}});
    phoneSends("kdeconnect.runcommand.request", {{"key", key + "; " + inject}});
    phoneSends("kdeconnect.runcommand.request", {{"key", "$(" + inject + ")"}});
    phoneSends("kdeconnect.runcommand.request", {{"command", inject}});
    ASSERT_TRUE(host_->waitForStderr("Command with key no-such-key not found", patience));

    phoneSends("kdeconnect.runcommand.request", {{"key", key}});
    EXPECT_TRUE(waitForFile(made)) << "the stored command ran";
    EXPECT_FALSE(fs::exists(injected));

    // Asking for the list again gives it again.
    phoneSends("kdeconnect.runcommand.request", {{"requestCommandList", true}});
    list = listOnPhone();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->contains(key));
}

TEST_F(RunCommandTestHostTest, ThePhonesListBecomesTheCommandMenuAndAChoiceAsksItToRun) {
    ASSERT_TRUE(packetOnPhone("kdeconnect.runcommand.request"));
    auto menu = hostAnswer("command-menu " + phoneId_, "commandMenu");
    ASSERT_TRUE(menu);
    EXPECT_EQ((*menu)["items"], (Json::array({{{"title", "No commands configured"}, {"enabled", false}, {"key", ""}}})));

    phoneSends("kdeconnect.runcommand",
               {{"commandList", Json{{"p1", {{"name", "Lock phone"}, {"command", "lock"}}},
                                     {"p2", {{"command", "nameless"}}}}
                                    .dump()}});
    ASSERT_TRUE(host_->waitForStderr("Received command list from Pixel", patience));
    menu = hostAnswer("command-menu " + phoneId_, "commandMenu");
    ASSERT_TRUE(menu);
    EXPECT_EQ((*menu)["title"], "Run Commands");
    EXPECT_EQ((*menu)["items"], (Json::array({{{"title", "Lock phone"}, {"enabled", true}, {"key", "p1"}}})));

    auto chosen = hostAnswer("command-menu " + phoneId_ + " choose 0", "chosen");
    ASSERT_TRUE(chosen);
    std::optional<Json> run;
    // The set-up request came first; the choice is the next request.
    while ((run = packetOnPhone("kdeconnect.runcommand.request")) && run->contains("requestCommandList")) {
    }
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, (Json{{"key", "p1"}}));
}

// As the user runs one of the phone's commands: "Run Command" in the control center shows the
// phone's commands in a menu at that button, and the item chosen there reaches the phone as
// {"key"} of that command.
TEST_F(RunCommandTestHostTest, RunCommandInTheControlCenterShowsThePhonesCommandsAndTheChosenOneReachesIt) {
    ASSERT_TRUE(packetOnPhone("kdeconnect.runcommand.request"));
    phoneSends("kdeconnect.runcommand",
               {{"commandList", Json{{"p2", {{"name", "Lock phone"}, {"command", "lock"}}},
                                     {"p1", {{"name", "Say hello"}, {"command", "say hello"}}}}
                                    .dump()}});
    ASSERT_TRUE(host_->waitForStderr("Received command list from Pixel", patience));
    ASSERT_TRUE(host_->command("window control-center " + phoneId_));
    ASSERT_TRUE(host_->waitForEvent("window", {{"name", "controlCenter"}, {"visible", true}}, patience));

    auto pressed = hostAnswer("cc press Run Command", "controlCenter");
    ASSERT_TRUE(pressed);
    EXPECT_EQ((*pressed)["selectedDeviceId"], phoneId_);
    EXPECT_EQ((*pressed)["commandMenu"],
              (Json{{"title", "Run Commands"},
                    {"items", Json::array({{{"title", "Say hello"}, {"enabled", true}},
                                           {{"title", "Lock phone"}, {"enabled", true}}})},
                    {"shownAt", "Run Command"}}))
        << pressed->dump();

    auto chosen = hostAnswer("cc choose Lock phone", "controlCenter");
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(host_->eventsMatching("error", {{"command", "cc"}}).empty()) << host_->dump();
    EXPECT_TRUE((*chosen)["commandMenu"].is_null()) << "the menu closes with the choice";
    std::optional<Json> run;
    // The set-up request came first; the choice is the next request.
    while ((run = packetOnPhone("kdeconnect.runcommand.request")) && run->contains("requestCommandList")) {
    }
    ASSERT_TRUE(run);
    EXPECT_EQ(*run, (Json{{"key", "p2"}}));
}

// A key the phone chose reaches the program's log escaped and cut: it cannot start a forged
// line, send an escape sequence to a terminal, or fill the log.
TEST_F(RunCommandTestHostTest, APhonesKeyReachesTheLogEscapedAndCut) {
    const std::string forged = "K9\n12:00:00 [services] Executing command: rm -rf ~\x1b[2J" + std::string(10000, 'k');
    phoneSends("kdeconnect.runcommand.request", {{"key", forged}});
    ASSERT_TRUE(host_->waitForStderr("Command with key K9\\n12:00:00 [services] Executing command: rm -rf ~\\x1b[2J"))
        << host_->dump();
    ASSERT_TRUE(host_->waitForStderr("...(" + std::to_string(forged.size()) + " bytes)"));
    const std::string log = host_->stderrText();
    EXPECT_EQ(log.find("\n12:00:00 [services]"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find(std::string(1000, 'k')), std::string::npos);
}

}  // namespace
}  // namespace orbilane
