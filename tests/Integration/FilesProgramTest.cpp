// Orbilane Files end to end, on an X server and a session bus of the test's own whose
// service folder names the built program: a URL for the test sshd opens "My Phone"; a second
// start hands its URL to the first and exits 0; an Open call on the bus opens another window;
// closing the windows ends the program with status 0; when the first window shows, at most two of
// the program's connections have logged in (per the sshd's log). Started by the bus for an Open call
// whose login fails, the program says "Could not connect" (answered with xdotool) and quits,
// giving up its bus name. The password never reaches the log or the command line. Under a real
// window manager (openbox), a URL handed to the running copy while its window is minimized shows
// a window in front and active.
//
// Not the suite's shared X server: the screenshot tests draw windows of the same titles there
// ("My Phone", the "Orbilane Files" alert), so a search by title could find one of theirs, and
// xdotool quits on the X error when another client's window goes away during a search.

#include "HarnessProcess.h"
#include "Platform/DBus/DBusConnection.h"
#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "TestSshd.h"
#include "WindowManager.h"
#include "XEventReader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HarnessProcess;

bool haveXdotool() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The local ports of a process's TCP connections to `port` on loopback.
std::set<std::uint16_t> connectionsTo(pid_t pid, std::uint16_t port) {
    std::set<std::string> sockets;
    const auto fds = fs::path("/proc") / std::to_string(pid) / "fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
        const auto target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with("socket:[")) {
            sockets.insert(target.string().substr(8, target.string().size() - 9));
        }
    }
    std::set<std::uint16_t> ports;
    std::ifstream table(fs::path("/proc") / std::to_string(pid) / "net" / "tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto localPort = std::strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16);
        const auto remotePort = std::strtoul(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16);
        if (remotePort == port && sockets.count(inode)) ports.insert(static_cast<std::uint16_t>(localPort));
    }
    return ports;
}

class FilesProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::PrivateXvfb::installed() || !haveXdotool()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
        auto sshd = testing::TestSshd::require();
        if (!sshd) return;
        sshd_ = *sshd;
        xvfb_.emplace();
        ASSERT_TRUE(xvfb_->running()) << "Xvfb did not start";
        display_ = xvfb_->display();
        remote_ = sshd_.folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        sshd_.writeFile(remote_ / "hello.txt", "hello");
        root_ = fs::temp_directory_path() / ("orbilane-files-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "services");
        startBus();
    }

    void TearDown() override {
        for (auto* process : {first_.get(), second_.get()}) {
            if (!process) continue;
            if (HasFailure()) std::cerr << process->dump();
            if (!process->waitForExit(0ms)) ::kill(process->pid(), SIGTERM);
            process->waitForExit(10s);
        }
        bus_.reset();
        daemon_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::map<std::string, std::string> environment() const {
        return {{"DISPLAY", display_},
                {"QT_QPA_PLATFORM", "xcb"},
                {"ORBILANE_HOME", (root_ / "home").string()},
                {"DBUS_SESSION_BUS_ADDRESS", address_},
                {"ORBILANE_LOG_LEVEL", "debug"}};
    }

    // A session bus that starts the program by its name, with the program's environment.
    void startBus() {
        std::ofstream(root_ / "services" / "org.zentrovia.OrbilaneFiles.service")
            << "[D-BUS Service]\nName=org.zentrovia.OrbilaneFiles\nExec=" << ORBILANE_FILES_PROGRAM_PATH
            << " --service\n";
        daemon_.emplace(testing::PrivateDBus::Options{
            .type = "session", .label = "files-bus", .serviceDir = (root_ / "services").string()});
        ASSERT_TRUE(daemon_->running());
        address_ = daemon_->address();
        auto connection = DBusConnection::openAddress(address_);
        ASSERT_TRUE(connection) << connection.error().describe();
        bus_ = *connection;
        auto updated = bus_->callSync({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "UpdateActivationEnvironment", {DBusValue(environment())}});
        ASSERT_TRUE(updated) << updated.error().describe();
    }

    std::string url(const std::string& password, const std::string& fragment) const {
        return "sftp://" + sshd_.user + ":" + password + "@127.0.0.1:" + std::to_string(sshd_.port) +
               remote_.string() + "#" + fragment;
    }

    std::unique_ptr<HarnessProcess> startProgram(const std::vector<std::string>& args, const std::string& label) {
        std::vector<std::string> full;
        for (const auto& [key, value] : environment()) full.push_back(key + "=" + value);
        full.push_back(ORBILANE_FILES_PROGRAM_PATH);
        full.insert(full.end(), args.begin(), args.end());
        auto process = HarnessProcess::start("/usr/bin/env", full, label);
        EXPECT_TRUE(process);
        return process;
    }

    // The X window with this exact title, waiting for it to show; empty when none shows.
    std::string findWindow(const std::string& title) const {
        FILE* search = ::popen(("DISPLAY=" + display_ + " timeout 30 xdotool search --sync --onlyvisible --name '^" +
                                title + "$'")
                                   .c_str(),
                               "r");
        if (!search) return {};
        char line[64] = {};
        const bool found = std::fgets(line, sizeof line, search) != nullptr;
        ::pclose(search);
        return found ? std::to_string(std::strtoul(line, nullptr, 10)) : std::string();
    }
    bool xdotool(const std::string& arguments) const {
        return std::system(("DISPLAY=" + display_ + " timeout 30 xdotool " + arguments).c_str()) == 0;
    }
    bool viewable(const std::string& window) const {
        return std::system(("DISPLAY=" + display_ + " xwininfo -id " + window + " 2>/dev/null | grep -q IsViewable").c_str()) == 0;
    }
    bool waitUntilGone(const std::string& window) const {
        for (int i = 0; i < 300; ++i) {
            if (!viewable(window)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Gives the window the focus and presses keys in it.
    bool press(const std::string& window, const std::string& keys) const {
        return xdotool("windowfocus --sync " + window) && xdotool("key --clearmodifiers " + keys);
    }

    void callOpen(const std::string& url) {
        std::map<std::string, DBusValue> platformData;
        auto reply = bus_->callSync({"org.zentrovia.OrbilaneFiles", "/org/zentrovia/OrbilaneFiles",
                                     "org.freedesktop.Application", "Open",
                                     {std::vector<std::string>{url}, platformData}},
                                    30s);
        ASSERT_TRUE(reply) << reply.error().describe();
    }
    bool nameOwned() {
        auto reply = bus_->callSync({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", {std::string("org.zentrovia.OrbilaneFiles")}});
        return reply && !reply->empty() && (*reply)[0].get<bool>().value_or(false);
    }
    bool waitUntilNameGone() {
        for (int i = 0; i < 300; ++i) {
            if (!nameOwned()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::optional<testing::PrivateXvfb> xvfb_;
    std::string display_;
    testing::TestSshd sshd_;
    fs::path remote_;
    fs::path root_;
    std::optional<testing::PrivateDBus> daemon_;
    std::string address_;
    std::shared_ptr<DBusConnection> bus_;
    std::unique_ptr<HarnessProcess> first_;
    std::unique_ptr<HarnessProcess> second_;
};

TEST_F(FilesProgramTest, OpensAWindowPerUrlAndQuitsWithTheLast) {
    if (HasFailure()) return;
    first_ = startProgram({url(sshd_.password, "My%20Phone")}, "files");
    const auto phone = findWindow("My Phone");
    ASSERT_FALSE(phone.empty()) << "no window \"My Phone\"";
    // The window shows one login after start: the listing's session, perhaps the changes' one
    // beside it, and no pool (the folder holds no picture).
    const auto accepted = sshd_.acceptedPorts();
    std::size_t logins = 0;
    for (auto port : connectionsTo(first_->pid(), sshd_.port)) logins += accepted.count(port);
    EXPECT_GE(logins, 1u);
    EXPECT_LE(logins, 2u) << "logins before the window showed";
    EXPECT_EQ(readAll("/proc/" + std::to_string(first_->pid()) + "/cmdline").find(sshd_.password), std::string::npos)
        << "the password is still on the command line";

    // A second start hands its URL over and leaves.
    second_ = startProgram({url(sshd_.password, "Second")}, "second");
    EXPECT_EQ(second_->waitForExit(30s), 0);
    const auto secondWindow = findWindow("Second");
    EXPECT_FALSE(secondWindow.empty()) << "the handed-over URL opened no window";

    // Over the bus, as a desktop hands an sftp link.
    callOpen(url(sshd_.password, "Third"));
    const auto third = findWindow("Third");
    EXPECT_FALSE(third.empty()) << "Open opened no window";

    // A failed login while windows are open: the alert, and the program stays.
    callOpen(url("wrong-password", "Nope"));
    const auto alert = findWindow("Orbilane Files");
    ASSERT_FALSE(alert.empty()) << "no \"Could not connect\" alert";
    EXPECT_TRUE(press(alert, "Return"));
    EXPECT_TRUE(waitUntilGone(alert)) << "Return left the alert open";
    EXPECT_TRUE(first_->waitForStderr("Failed to connect to SFTP at URL"));
    EXPECT_FALSE(first_->waitForExit(1s));

    // File ▸ Close in each window; the last one ends the program.
    for (const auto& window : {phone, secondWindow, third}) {
        if (window.empty()) continue;
        EXPECT_TRUE(press(window, "ctrl+w"));
        EXPECT_TRUE(waitUntilGone(window)) << "Ctrl+W left window " << window << " open";
    }
    EXPECT_EQ(first_->waitForExit(30s), 0);
    EXPECT_EQ(first_->stderrText().find(sshd_.password), std::string::npos) << "the password was logged";
    EXPECT_EQ(first_->stderrText().find("wrong-password"), std::string::npos) << "the password was logged";
}

// The user minimized the browser and, from another program, follows the link again: the running
// copy's new window comes up in front and active, read from openbox itself (WM_STATE and
// _NET_ACTIVE_WINDOW). The minimized one stays as the user left it.
TEST_F(FilesProgramTest, AUrlHandedOverWhileMinimizedShowsItsWindowInFront) {
    if (HasFailure()) return;
    testing::WindowManager wm(display_);
    if (!testing::WindowManager::installed()) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(wm.running()) << "openbox did not start managing windows";
    using State = testing::WindowManager::State;

    first_ = startProgram({url(sshd_.password, "My%20Phone")}, "files");
    const auto phone = wm.waitForWindow("My Phone");
    ASSERT_TRUE(phone) << wm.describe();
    ASSERT_TRUE(wm.waitUntil([&] { return wm.inFront(*phone); })) << wm.describe();
    wm.iconify(*phone);
    ASSERT_TRUE(wm.waitUntil([&] { return wm.state(*phone) == State::iconic; })) << wm.describe();

    // The user is in another program (the web browser whose sftp link they follow).
    testing::XEventReader browser(display_);
    ASSERT_TRUE(browser.ready());
    ASSERT_TRUE(wm.waitUntil([&] { return wm.activeWindow() != 0 && wm.activeWindow() != *phone; })) << wm.describe();
    second_ = startProgram({url(sshd_.password, "My%20Phone")}, "second");
    EXPECT_EQ(second_->waitForExit(30s), 0);
    const auto handed = wm.waitForWindow("My Phone", {*phone});
    ASSERT_TRUE(handed) << "the handed-over URL opened no window\n" << wm.describe();
    EXPECT_TRUE(wm.waitUntil([&] { return wm.inFront(*handed); })) << wm.describe();
    EXPECT_EQ(wm.state(*phone), State::iconic) << wm.describe();
}

TEST_F(FilesProgramTest, StartedByTheBusForAFailedLoginAlertsThenQuits) {
    if (HasFailure()) return;
    callOpen(url("wrong-password", "My%20Phone"));
    const auto alert = findWindow("Orbilane Files");
    ASSERT_FALSE(alert.empty()) << "no \"Could not connect\" alert";
    EXPECT_TRUE(nameOwned());
    EXPECT_TRUE(press(alert, "Return"));
    EXPECT_TRUE(waitUntilNameGone()) << "the program did not quit after the alert";
}

// Without a URL it prints its usage; with only URLs it refuses it logs each and ends; with an
// argument it does not take, the usage again: each with status 2 before anything starts, so
// without a display or a bus, and leaving its home untouched. --help prints and ends with 0.
TEST(FilesProgramCommandLineTest, NoUsableUrlEndsWithTheUsageOrTheRefusal) {
    const fs::path home = fs::temp_directory_path() / ("orbilane-files-options-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* printed;  // on the output
        const char* error;    // on the error output
    };
    const std::vector<Case> cases = {
        {{}, 2, "", "Usage: orbilane-files [--help] SFTP-URL..."},
        {{"-platform", "offscreen"}, 2, "", "Usage: orbilane-files"},
        {{"--bogus", "sftp://u:p@127.0.0.1:1/"}, 2, "", "orbilane-files: unknown argument: --bogus"},
        {{"notaurl"}, 2, "", "Input URL expected to contain valid scheme part."},
        {{"notaurl", "https://u:p@host/", "sftp://host/"}, 2, "", "No URL left to open"},
        {{"--help"}, 0, "Usage: orbilane-files [--help] SFTP-URL...", ""},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        std::vector<std::string> full = {"ORBILANE_HOME=" + home.string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
                                         ORBILANE_FILES_PROGRAM_PATH};
        full.insert(full.end(), c.args.begin(), c.args.end());
        auto process = HarnessProcess::start("/usr/bin/env", full, label);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->waitForExit(15s), c.status) << label << "\n" << process->dump();
        std::string printed;
        for (const auto& line : process->malformedLines()) printed += line + "\n";
        EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << label << ": " << printed;
        EXPECT_NE(process->stderrText().find(c.error), std::string::npos) << label << ": " << process->stderrText();
        if (c.status == 2) {
            EXPECT_EQ(printed, "") << label;
        }
    }
    EXPECT_TRUE(fs::is_empty(home)) << "the program started and wrote to its home";
    fs::remove_all(home);
}

}  // namespace
}  // namespace orbilane
