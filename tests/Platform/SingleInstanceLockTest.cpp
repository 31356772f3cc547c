#include "Platform/SingleInstanceLock.h"

#include "EnvOverride.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using Kind = SingleInstanceLockError::Kind;

class SingleInstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(std::getenv("ORBILANE_HOME")) /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(root_);
        dir_ = root_ / "orbilane";
    }

    // Exit status of a child process that tries the lock: 0 taken, 1 held, 2 failed.
    int acquireInChild(bool holdUntilKilled = false) {
        const pid_t pid = fork();
        if (pid == 0) {
            auto lock = SingleInstanceLock::acquire(dir_, "host");
            if (!lock) _exit(lock.error().kind == Kind::held ? 1 : 2);
            if (holdUntilKilled) pause();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static unsigned modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(SingleInstanceLockTest, SecondInstanceSeesTheLockHeld) {
    auto first = SingleInstanceLock::acquire(dir_, "host");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(modeOf(dir_), 0700u);
    EXPECT_EQ(first->path(), dir_ / "host.lock");
    EXPECT_EQ(modeOf(first->path()), 0600u);

    EXPECT_EQ(acquireInChild(), 1);
    const auto again = SingleInstanceLock::acquire(dir_, "host");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::held);
    EXPECT_EQ(again.error().message, "Another instance of the app is already running!");

    // Another host id is another lock.
    EXPECT_TRUE(SingleInstanceLock::acquire(dir_, "other-host"));
}

TEST_F(SingleInstanceLockTest, StaleLockFileIsReused) {
    // A holder that is gone (killed while holding) leaves its file behind, not its lock.
    const pid_t holder = fork();
    if (holder == 0) {
        auto lock = SingleInstanceLock::acquire(dir_, "host");
        if (!lock) _exit(2);
        kill(getpid(), SIGKILL);
        _exit(3);
    }
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(dir_ / "host.lock"));

    auto lock = SingleInstanceLock::acquire(dir_, "host");
    EXPECT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(acquireInChild(), 1);
}

TEST_F(SingleInstanceLockTest, UnsafePlacesAreLockErrorsNotAnotherInstance) {
    const auto expectFailure = [&](const std::optional<fs::path>& dir, uid_t owner, const std::string& naming) {
        const auto lock = SingleInstanceLock::acquire(dir, "host", owner);
        ASSERT_FALSE(lock) << naming;
        EXPECT_EQ(lock.error().kind, Kind::failed) << naming;
        EXPECT_NE(lock.error().message.find(naming), std::string::npos) << lock.error().message;
    };

    // A symlink in place of the lock file is not followed, and its target is left alone.
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    const auto target = root_ / "target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir_ / "host.lock");
    expectFailure(dir_, geteuid(), "symbolic links");
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    fs::remove(dir_ / "host.lock");

    // A directory someone else owns, or one others may enter, is refused and left as it is.
    expectFailure(dir_, geteuid() + 1, "belongs to user");
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    expectFailure(dir_, geteuid(), "has mode 0755");
    EXPECT_EQ(modeOf(dir_), 0755u);
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

    // A symlinked directory, a file in its place, a bad name, no runtime directory at all.
    const auto elsewhere = root_ / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    fs::create_symlink(elsewhere, root_ / "linked");
    expectFailure(root_ / "linked", geteuid(), "is not a directory");
    std::ofstream(root_ / "plain") << "x";
    expectFailure(root_ / "plain", geteuid(), "is not a directory");
    expectFailure(root_ / "missing" / "orbilane", geteuid(), "mkdir");
    expectFailure(root_ / "plain" / "orbilane", geteuid(), "mkdir");
    expectFailure(std::nullopt, geteuid(), "XDG_RUNTIME_DIR");
    const auto badName = SingleInstanceLock::acquire(dir_, "../host");
    ASSERT_FALSE(badName);
    EXPECT_EQ(badName.error().kind, Kind::failed);

    // A directory of the lock file's name is not a lock file.
    fs::create_directory(dir_ / "dir.lock");
    const auto notFile = SingleInstanceLock::acquire(dir_, "dir");
    ASSERT_FALSE(notFile);
    EXPECT_EQ(notFile.error().kind, Kind::failed);

    // The safe directory still works.
    EXPECT_TRUE(SingleInstanceLock::acquire(dir_, "host"));
}

TEST_F(SingleInstanceLockTest, RuntimeDirectoryIsTheProgramsOwn) {
    const auto lock = SingleInstanceLock::acquire("host");
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(lock->path(), fs::path(std::getenv("ORBILANE_HOME")) / "runtime" / "host.lock");

    testing::EnvOverride noRoot("ORBILANE_HOME", nullptr);
    testing::EnvOverride runtime("XDG_RUNTIME_DIR", root_.c_str());
    const auto xdgLock = SingleInstanceLock::acquire("host");
    ASSERT_TRUE(xdgLock) << xdgLock.error().message;
    EXPECT_EQ(xdgLock->path(), root_ / "orbilane" / "host.lock");
    EXPECT_EQ(modeOf(root_ / "orbilane"), 0700u);
}

}  // namespace
}  // namespace orbilane
