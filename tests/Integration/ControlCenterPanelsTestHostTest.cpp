// The control center's send and control panels end to end: orbilane-testhost on an Xvfb of the
// test's own with a paired phone (the link harness) taking shares and remote input. Files
// dropped on the send panel and one chosen with "Browse for files" reach the phone
// byte-identical, the activity list shows the sends, and the control panel follows a capture
// that Alt+Escape (played through XTest) ends.

#include "Core/Devices/ServiceManager.h"
#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"
#include "XTestDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto panelsPatience = testing::TestHostWithPhone::patience;

std::string panelBytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
    return bytes;
}

class ControlCenterPanelsTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override {
        if (!xvfb_.running()) GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<testing::FakeNotificationServer>(session_.address(),
                                                                    std::vector<std::string>{"actions", "body"});
        ASSERT_TRUE(server_->ready());
        testing::TestHostWithPhone::Setup setup;
        setup.label = "cc-panels";
        setup.phoneFlags = {"--incoming-capabilities",
                            "kdeconnect.share.request,kdeconnect.mousepad.request,kdeconnect.mousepad.echo",
                            "--outgoing-capabilities", "kdeconnect.share.request,kdeconnect.mousepad.request"};
        setup.unset = {"WAYLAND_DISPLAY"};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "DISPLAY=" + xvfb_.display(),
                             "QT_QPA_PLATFORM=xcb", "XDG_SESSION_TYPE=x11"};
        startPair(std::move(setup));
    }

    // The window's state after `command` ("cc ..."), once `until` holds for it (or panelsPatience ends).
    std::optional<Json> controlCenter(const std::string& command, const std::function<bool(const Json&)>& until = {}) {
        const auto deadline = std::chrono::steady_clock::now() + panelsPatience;
        std::optional<Json> last;
        do {
            if (!host_->command(command)) return std::nullopt;
            last = host_->waitForEvent("controlCenter", Json::object(), panelsPatience);
            if (!last || !until || until(*last)) return last;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return last;
    }

    fs::path outgoingFile(const std::string& name, const std::string& bytes) {
        fs::create_directories(root_ / "outbox");
        const fs::path path = root_ / "outbox" / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The phone's next saved payload, with the SHA-256 it computed.
    std::optional<Json> payloadOnPhone() { return phone_->waitForEvent("payload", Json::object(), 60s); }

    // The next mousepad request that reached the phone.
    std::optional<Json> mousepadOnPhone() {
        auto line = phone_->waitFor(
            [&](const Json& line) {
                return line.value("event", "") == "servicePacket" &&
                       line["packet"].value("type", "") == "kdeconnect.mousepad.request";
            },
            panelsPatience);
        return line ? std::optional<Json>((*line)["packet"]["body"]) : std::nullopt;
    }

    static std::vector<std::string> rowTexts(const Json& state) {
        std::vector<std::string> texts;
        for (const auto& row : state["column"].value("rows", Json::array())) texts.push_back(row.value("text", ""));
        return texts;
    }

    testing::PrivateXvfb xvfb_;
    testing::PrivateDBus session_;
    std::unique_ptr<testing::FakeNotificationServer> server_;
};

TEST_F(ControlCenterPanelsTestHostTest, DroppedAndBrowsedFilesReachThePhoneAndTheControlPanelFollowsACapture) {
    ASSERT_TRUE(host_->command("window control-center"));
    ASSERT_TRUE(host_->waitForEvent("window", {{"name", "controlCenter"}, {"visible", true}}));
    ASSERT_TRUE(controlCenter("cc model", [](const Json& state) {
        return state["devices"].size() == 1 && state["devices"][0].value("status", "") == "connected";
    }));

    // "Send Files" opens the send panel.
    auto send = controlCenter("cc press Send Files");
    ASSERT_TRUE(send);
    EXPECT_EQ((*send)["column"]["kind"], "send") << send->dump();
    EXPECT_EQ((*send)["column"]["title"], "Send files");
    EXPECT_EQ((*send)["column"]["subtitle"], "to Pixel");
    EXPECT_EQ((*send)["column"]["hint"], "They land in Downloads on Pixel.");

    // Two files dropped: each reaches the phone whole.
    const std::map<std::string, std::string> sent = {{"first.bin", panelBytes(300 * 1024, 1)},
                                                     {"second-file.txt", panelBytes(5000, 2)}};
    ASSERT_TRUE(controlCenter("cc drop " + outgoingFile("first.bin", sent.at("first.bin")).string() + " " +
                              outgoingFile("second-file.txt", sent.at("second-file.txt")).string()));
    EXPECT_TRUE(host_->eventsMatching("error").empty()) << host_->dump();
    std::set<std::string> expected, arrived, names;
    for (const auto& [name, bytes] : sent) expected.insert(StableHashing::sha256(bytes));
    for (int i = 0; i < 2; ++i) {
        auto payload = payloadOnPhone();
        ASSERT_TRUE(payload) << phone_->dump();
        arrived.insert((*payload)["sha256"].get<std::string>());
    }
    EXPECT_EQ(arrived, expected);
    for (const auto& packet : phone_->eventsMatching("servicePacket")) {
        if (packet["packet"].value("type", "") == "kdeconnect.share.request") {
            names.insert(packet["packet"]["body"].value("filename", ""));
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"first.bin", "second-file.txt"}));

    // Closed, the column lists both sends, newest first.
    auto activity = controlCenter("cc close", [](const Json& state) { return rowTexts(state).size() >= 2; });
    ASSERT_TRUE(activity);
    EXPECT_EQ((*activity)["right"], "activity");
    const auto rows = rowTexts(*activity);
    ASSERT_GE(rows.size(), 2u) << activity->dump();
    EXPECT_EQ(rows[0], "Sending second-file.txt to Pixel");
    EXPECT_EQ(rows[1], "Sending first.bin to Pixel");
    EXPECT_EQ(host_->eventsMatching("activityEntry", {{"text", "Sending first.bin to Pixel"}, {"kind", 2}}).size(), 1u);

    // "Browse for files" with the picker answered sends a third.
    ASSERT_TRUE(controlCenter("cc press Send Files"));
    ASSERT_TRUE(controlCenter("cc browse"));
    ASSERT_TRUE(host_->waitForEvent("picker", Json::object(), panelsPatience));
    const std::string third = panelBytes(70 * 1024, 3);
    ASSERT_TRUE(host_->command("pick " + outgoingFile("third.bin", third).string()));
    auto payload = payloadOnPhone();
    ASSERT_TRUE(payload) << phone_->dump();
    EXPECT_EQ((*payload)["sha256"], StableHashing::sha256(third));

    // "Control Remote Device" captures this display for the phone; the panel says so.
    auto control = controlCenter("cc press Control Remote Device",
                                 [](const Json& state) { return state["column"].value("capturing", false); });
    ASSERT_TRUE(control);
    EXPECT_EQ((*control)["column"]["kind"], "control") << control->dump();
    EXPECT_EQ((*control)["column"]["status"], "Pixel is being controlled");
    EXPECT_EQ((*control)["column"]["keyCaps"], Json::array({"ALT", "ESC"}));
    auto opened = mousepadOnPhone();
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (Json{{"controlling", true}}));

    // Alt+Escape ends it: the phone is told, the panel goes, the list's top line says so.
    testing::XTestDevice keyboard(xvfb_.display());
    ASSERT_TRUE(keyboard.ready());
    keyboard.keyDown(0xffe9, true);  // Alt_L
    keyboard.key(0xff1b);            // Escape
    keyboard.keyDown(0xffe9, false);
    auto closed = mousepadOnPhone();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (Json{{"controlling", false}}));
    auto after = controlCenter("cc model", [](const Json& state) {
        const auto texts = rowTexts(state);
        return state["right"] == "activity" && !texts.empty() && texts[0] == "Stopped controlling Pixel";
    });
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["right"], "activity") << after->dump();
    ASSERT_FALSE(rowTexts(*after).empty());
    EXPECT_EQ(rowTexts(*after)[0], "Stopped controlling Pixel");
}

}  // namespace
}  // namespace orbilane
