// Posting to a real notification server: Debian's dunst on the test's own session bus, drawing
// on an X server of the test's own. Skipped without either.

#include "ManualMainQueue.h"
#include "Platform/FreedesktopNotificationCenter.h"
#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "UI/DesktopNotifications.h"

#include <gtest/gtest.h>

#include <QImage>

#include <csignal>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* dunstPath = "/usr/bin/dunst";

class DunstNotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An X server of its own: on the shared one its pop-ups would show in other tests' screenshots.
        if (!testing::PrivateXvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        if (::access(dunstPath, X_OK) != 0) GTEST_SKIP() << "dunst is not installed";
        ASSERT_TRUE(bus_.running());
        std::string pattern = (fs::temp_directory_path() / "dunst-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;

        // dunst with its built-in settings, on our bus and the test's display only.
        xvfb_.emplace();
        ASSERT_TRUE(xvfb_->running()) << "Xvfb did not start";
        std::vector<std::string> environment{"DISPLAY=" + xvfb_->display(),
                                             "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                                             "XDG_CONFIG_HOME=" + (root_ / "config").string(), "HOME=" + root_.string(),
                                             "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = dunstPath;
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(posix_spawn(&dunst_, dunstPath, nullptr, nullptr, argv, envp.data()), 0);

        connection_ = bus_.connect();
        ASSERT_TRUE(connection_);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool owned = false;
        while (!owned && std::chrono::steady_clock::now() < deadline) {
            auto reply = connection_->callSync({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", {DBusValue(FreedesktopNotificationCenter::serviceName)}});
            auto has = reply ? readDBusArgs<bool>(*reply) : std::nullopt;
            owned = has && std::get<0>(*has);
            if (!owned) std::this_thread::sleep_for(20ms);  // polling the bus for dunst's name, with a deadline
        }
        ASSERT_TRUE(owned) << "dunst did not take org.freedesktop.Notifications";
        center_ = makeDesktopNotificationCenter(connection_, queue_);
    }

    void TearDown() override {
        center_.reset();
        if (dunst_ > 0) {
            ::kill(dunst_, SIGTERM);
            int status = 0;
            ::waitpid(dunst_, &status, 0);
        }
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    // dunst's count of what it displays now.
    std::optional<std::uint32_t> displayed() {
        auto reply = connection_->callSync({FreedesktopNotificationCenter::serviceName,
                                            FreedesktopNotificationCenter::objectPath, "org.freedesktop.DBus.Properties",
                                            "Get", {DBusValue("org.dunstproject.cmd0"), DBusValue("displayedLength")}});
        auto value = reply ? readDBusArgs<DBusValue>(*reply) : std::nullopt;
        if (!value) return std::nullopt;
        auto count = std::get<0>(*value).integer();
        if (!count) return std::nullopt;
        return static_cast<std::uint32_t>(*count);
    }

    std::shared_ptr<testing::ManualMainQueue> queue_ = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped_{queue_};
    testing::PrivateDBus bus_;
    std::optional<testing::PrivateXvfb> xvfb_;
    fs::path root_;
    pid_t dunst_ = -1;
    std::shared_ptr<DBusConnection> connection_;
    std::shared_ptr<FreedesktopNotificationCenter> center_;
};

TEST_F(DunstNotificationTest, ANotificationWithButtonsAndAnImageIsShownAndWithdrawn) {
    std::optional<bool> granted;
    center_->requestAuthorization([&](bool g, std::optional<UserNotificationError>) { granted = g; });
    ASSERT_TRUE(queue_->runUntil([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);
    ASSERT_TRUE(center_->capabilities());
    EXPECT_TRUE(center_->capabilities()->count("actions"));
    EXPECT_TRUE(center_->capabilities()->count("body-markup"));

    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    const fs::path iconFile = root_ / "icon.png";
    ASSERT_TRUE(icon.save(QString::fromStdString(iconFile.string()), "PNG"));

    center_->setNotificationCategories({{"chat", {{"Reply", "Reply", true, "Send", "Your message here..."},
                                                  {"action_1", "Open", false, "", ""},
                                                  {"Dismiss", "Dismiss", false, "", ""}}}});
    UserNotificationRequest request;
    request.identifier = "org.zentrovia.services.notifications.dunst.1";
    request.title = "Chat | Pixel";
    request.subtitle = "Ann <b>&</b>";
    request.body = "hello from the phone";
    request.categoryIdentifier = "chat";
    request.imagePath = iconFile;
    request.defaultSound = true;
    std::optional<std::optional<UserNotificationError>> outcome;
    center_->add(request, [&](std::optional<UserNotificationError> error) { outcome = error; });
    ASSERT_TRUE(queue_->runUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome) << (*outcome ? (*outcome)->message : "");
    ASSERT_TRUE(queue_->runUntil([&] { return displayed() == 1u; }));

    std::optional<std::vector<DeliveredNotification>> list;
    center_->getDeliveredNotifications([&](std::vector<DeliveredNotification> l) { list = std::move(l); });
    ASSERT_TRUE(queue_->runUntil([&] { return list.has_value(); }));
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].request.identifier, request.identifier);

    center_->removeNotification(request.identifier);
    EXPECT_TRUE(queue_->runUntil([&] { return displayed() == 0u; }));
}

}  // namespace
}  // namespace orbilane
