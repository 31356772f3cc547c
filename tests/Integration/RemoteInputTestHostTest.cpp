// Remote input both ways through the program's own application: orbilane-testhost on host 0 of
// a private network with an Xvfb of the test's own as its display, the link harness as the
// phone on host 1. The phone's mousepad packets type and move on that display, read back by a
// small X client; a capture started by action sends this display's input (played through
// XTest) to the phone until Alt+Escape.

#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"
#include "XEventReader.h"
#include "XTestDevice.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto patience = 30s;

class RemoteInputTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override {
        if (!xvfb_.running()) GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(session_.running());
        reader_ = std::make_unique<testing::XEventReader>(xvfb_.display());
        ASSERT_TRUE(reader_->ready());
        testing::TestHostWithPhone::Setup setup;
        setup.label = "input-host";
        setup.phoneFlags = {"--incoming-capabilities", "kdeconnect.mousepad.request,kdeconnect.mousepad.echo",
                            "--outgoing-capabilities", "kdeconnect.mousepad.request,kdeconnect.presenter"};
        setup.unset = {"WAYLAND_DISPLAY"};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "DISPLAY=" + xvfb_.display(),
                             "XDG_SESSION_TYPE=x11"};
        startPair(std::move(setup));
    }

    void phoneSends(const Json& body, const std::string& type = "kdeconnect.mousepad.request") {
        ASSERT_TRUE(phone_->command("send " + Json{{"type", type}, {"body", body}}.dump()));
    }
    // The next mousepad request that reached the phone.
    std::optional<Json> bodyOnPhone() {
        auto line = phone_->waitFor(
            [&](const Json& line) {
                return line.value("event", "") == "servicePacket" &&
                       line["packet"].value("type", "") == "kdeconnect.mousepad.request";
            },
            patience);
        return line ? std::optional<Json>((*line)["packet"]["body"]) : std::nullopt;
    }

    testing::PrivateXvfb xvfb_;
    testing::PrivateDBus session_;
    std::unique_ptr<testing::XEventReader> reader_;
};

TEST_F(RemoteInputTestHostTest, ThePhoneDrivesTheDesktopAndACaptureDrivesThePhone) {
    // The phone types, presses a special key, moves and clicks here.
    reader_->warpPointer(100, 100);
    phoneSends({{"key", "hé"}});
    phoneSends({{"specialKey", 3}, {"shift", true}});
    EXPECT_TRUE(reader_->readUntilEndsWith({"key h", "key é", "key Shift_L", "key Return"}))
        << ::testing::PrintToString(reader_->lines);
    phoneSends({{"dx", 3}, {"dy", -2}});
    EXPECT_TRUE(reader_->readUntil([&](const std::vector<std::string>&) {
        return reader_->pointer() == std::make_pair(103, 98);
    }));
    phoneSends({{"singleclick", true}});
    EXPECT_TRUE(reader_->readUntilEndsWith({"press 1", "release 1"})) << ::testing::PrintToString(reader_->lines);

    // A capture by action: the phone is told, gets this display's input, and is told again
    // when Alt+Escape ends it.
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.mactoremoteinput 1"));
    auto opened = bodyOnPhone();
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (Json{{"controlling", true}}));
    ASSERT_TRUE(reader_->readUntil([&](const std::vector<std::string>&) { return !reader_->canGrabPointer(); }));

    testing::XTestDevice keyboardAndMouse(xvfb_.display());
    ASSERT_TRUE(keyboardAndMouse.ready());
    keyboardAndMouse.move(6, 0);
    auto moved = bodyOnPhone();
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (Json{{"dx", 6.0}, {"dy", 0.0}}));
    keyboardAndMouse.key('a');
    auto typed = bodyOnPhone();
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed, (Json{{"key", "a"}, {"sendAck", false}}));

    keyboardAndMouse.keyDown(0xffe9, true);  // Alt_L
    keyboardAndMouse.key(0xff1b);            // Escape
    keyboardAndMouse.keyDown(0xffe9, false);
    auto closed = bodyOnPhone();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (Json{{"controlling", false}}));
    EXPECT_TRUE(reader_->readUntil([&](const std::vector<std::string>&) { return reader_->canGrabPointer(); }));
}

}  // namespace
}  // namespace orbilane
