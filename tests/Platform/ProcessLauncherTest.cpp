// Real children of the process launcher: they run the line through /bin/sh, hold none of our
// descriptors, never make the caller wait, are reaped by pid (ours only) and are bounded.

#include "Platform/ProcessLauncher.h"

#include "Platform/SingleInstanceLock.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds patience = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A pid that is neither running nor a zombie waiting for us: waitpid knows it no longer.
bool isGone(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class ProcessLauncherTest : public ::testing::Test {
protected:
    ProcessLauncherTest() {
        options.onReaped = [this](pid_t pid, int status) {
            std::lock_guard lock(mutex);
            reaped.emplace_back(pid, status);
        };
    }

    bool wasReaped(pid_t pid) {
        std::lock_guard lock(mutex);
        for (const auto& entry : reaped) {
            if (entry.first == pid) return true;
        }
        return false;
    }

    fs::path dir = testing::freshTestDirectory("ProcessLauncher");
    PosixProcessLauncher::Options options;
    std::mutex mutex;
    std::vector<std::pair<pid_t, int>> reaped;
};

TEST_F(ProcessLauncherTest, RunsTheLineThroughTheShellAndReapsTheChild) {
    PosixProcessLauncher launcher(options);
    // Shell syntax is the shell's: a pipe, a redirection and a variable of our environment.
    ::setenv("ORBILANE_LAUNCHER_TEST", "from-parent", 1);
    const auto made = dir / "made";
    auto pid = launcher.launchShellCommand("echo \"$ORBILANE_LAUNCHER_TEST\" | tr a-z A-Z > " + quoted(made) +
                                           "; pwd >> " + quoted(made));
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(waitUntil([&] { return wasReaped(*pid); }));
    EXPECT_EQ(readFile(made), "FROM-PARENT\n" + fs::current_path().string() + "\n");
    EXPECT_TRUE(isGone(*pid)) << "no zombie left";
    EXPECT_EQ(launcher.runningCount(), 0u);
}

TEST_F(ProcessLauncherTest, TheChildHoldsNoneOfOurDescriptors) {
    // What a running program holds: the instance lock, a key-store file, a socket, all opened
    // as carelessly as possible (inheritable).
    auto lock = SingleInstanceLock::acquire(dir / "lock", "host");
    ASSERT_TRUE(lock);
    const auto keyFile = dir / "key-store-item";
    const int key = ::open(keyFile.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(key, 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    PosixProcessLauncher launcher(options);
    // A command that keeps what it was given: the descriptors of the running child are read
    // from outside, once it is the sleeping program.
    auto pid = launcher.launchShellCommand("exec sleep 600");
    ASSERT_TRUE(pid) << pid.error().message;
    const fs::path proc = "/proc/" + std::to_string(*pid);
    ASSERT_TRUE(waitUntil([&] {
        std::error_code ec;
        return fs::read_symlink(proc / "exe", ec).filename() == "sleep";
    }));
    // Right after exec, sleep may hold its locale archive open for a moment, so the set is read
    // until it settles; an inherited descriptor never goes away.
    const std::map<int, std::string> expected{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    std::map<int, std::string> open;
    const bool settled = waitUntil([&] {
        open.clear();
        std::error_code ec;
        for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code linkError;
            open[std::stoi(it->path().filename())] = fs::read_symlink(it->path(), linkError).string();
        }
        return open == expected;
    });
    EXPECT_TRUE(settled) << "the lock " << lock->path() << ", the key store " << keyFile
                         << " and sockets stay ours; still open: " << ::testing::PrintToString(open);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return wasReaped(*pid); }));
    ::close(key);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(ProcessLauncherTest, LongAndNoisyCommandsNeverHoldUpTheCaller) {
    PosixProcessLauncher launcher(options);
    // Running for minutes: the launch returns while it runs.
    auto sleeper = launcher.launchShellCommand("exec sleep 600");
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(::kill(*sleeper, 0), 0) << "still running after the launch returned";
    EXPECT_FALSE(wasReaped(*sleeper));

    // Megabytes of output go to a sink: nobody has to read them for the command to finish.
    const auto done = dir / "done";
    auto writer = launcher.launchShellCommand("head -c 50000000 /dev/zero; head -c 50000000 /dev/zero >&2; touch " +
                                              quoted(done));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(waitUntil([&] { return wasReaped(*writer); }));
    EXPECT_TRUE(fs::exists(done));
    EXPECT_TRUE(isGone(*writer));

    ASSERT_EQ(::kill(*sleeper, SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return wasReaped(*sleeper); }));
    EXPECT_TRUE(isGone(*sleeper));
}

TEST_F(ProcessLauncherTest, OnlyItsOwnChildrenAreReaped) {
    // A child of other code in the program, which that code means to wait for itself.
    pid_t other = 0;
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char line[] = "exit 7";
    char* argv[] = {shell, dashC, line, nullptr};
    ASSERT_EQ(::posix_spawn(&other, shell, nullptr, nullptr, argv, environ), 0);

    PosixProcessLauncher launcher(options);
    auto ours = launcher.launchShellCommand("exit 3");
    ASSERT_TRUE(ours);
    ASSERT_TRUE(waitUntil([&] { return wasReaped(*ours); }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(reaped.size(), 1u);
        EXPECT_EQ(WEXITSTATUS(reaped[0].second), 3);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, 0), other) << "the other child was taken from its owner";
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ProcessLauncherTest, RefusesPastItsBoundUntilAChildEnds) {
    options.maxRunning = 2;
    PosixProcessLauncher launcher(options);
    auto first = launcher.launchShellCommand("exec sleep 600");
    auto second = launcher.launchShellCommand("exec sleep 600");
    ASSERT_TRUE(first && second);
    const auto refused = dir / "refused";
    auto third = launcher.launchShellCommand("touch " + quoted(refused));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, ProcessLaunchError::Kind::tooManyRunning);

    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return launcher.runningCount() == 1; }));
    auto fourth = launcher.launchShellCommand("exit 0");
    EXPECT_TRUE(fourth);
    ::kill(*second, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return launcher.runningCount() == 0; }));
    EXPECT_FALSE(fs::exists(refused));
}

TEST_F(ProcessLauncherTest, AShellThatCannotStartIsReported) {
    options.shell = (dir / "no-such-shell").string();
    PosixProcessLauncher launcher(options);
    auto pid = launcher.launchShellCommand("true");
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().kind, ProcessLaunchError::Kind::spawnFailed);
    EXPECT_FALSE(pid.error().message.empty());
    EXPECT_EQ(launcher.runningCount(), 0u);
}

}  // namespace
}  // namespace orbilane
