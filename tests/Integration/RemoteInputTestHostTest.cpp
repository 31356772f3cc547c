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
using testing::HarnessProcess;
using Json = nlohmann::json;

constexpr auto patience = 30s;

class RemoteInputTestHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_.running()) GTEST_SKIP() << "no Xvfb";
        net_ = testing::NetnsNetwork::create(2);
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(session_.running());
        root_ = fs::temp_directory_path() / ("orbilane-input-host-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        reader_ = std::make_unique<testing::XEventReader>(xvfb_.display());
        ASSERT_TRUE(reader_->ready());

        phone_ = start(1, ORBILANE_LINKHARNESS_PATH,
                       {"--home", (root_ / "phone").string(), "--name", "Pixel", "--lan", "--no-mdns", "--auto-accept",
                        "--type", "phone", "--incoming-capabilities",
                        "kdeconnect.mousepad.request,kdeconnect.mousepad.echo", "--outgoing-capabilities",
                        "kdeconnect.mousepad.request,kdeconnect.presenter"},
                       "phone");
        ASSERT_TRUE(phone_);
        phoneId_ = testing::harnessDeviceId(*phone_);
        ASSERT_FALSE(phoneId_.empty());

        host_ = start(0, ORBILANE_TESTHOST_PATH, {"--home", (root_ / "desktop").string(), "--name", "desktop"},
                      "testhost");
        ASSERT_TRUE(host_);
        ASSERT_TRUE(testing::pairFromHost(*host_, phoneId_, patience));
    }

    void TearDown() override {
        testing::quitPrograms({host_.get(), phone_.get()}, HasFailure());
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    std::unique_ptr<HarnessProcess> start(int index, const std::string& program, std::vector<std::string> args,
                                          const std::string& label) {
        return testing::startOnHost(net_->host(index),
                                    {"-u", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=" + session_.address(),
                                     "DISPLAY=" + xvfb_.display(), "XDG_SESSION_TYPE=x11",
                                     "QT_QPA_PLATFORM=offscreen", "ORBILANE_LOG_LEVEL=debug"},
                                    program, args, label);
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
    std::unique_ptr<testing::NetnsNetwork> net_;
    testing::PrivateDBus session_;
    fs::path root_;
    std::unique_ptr<testing::XEventReader> reader_;
    std::unique_ptr<HarnessProcess> phone_;
    std::unique_ptr<HarnessProcess> host_;
    std::string phoneId_;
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
