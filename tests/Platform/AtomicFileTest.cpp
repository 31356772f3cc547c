// Whole-file reads that refuse what is not a small regular file, writes that keep the previous
// copy, and the removal of temporaries that killed writers left behind.

#include "Platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(std::getenv("ORBILANE_HOME")) / "atomic-file-test" / info->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::set<std::string> names() const {
        std::set<std::string> result;
        for (const auto& entry : fs::directory_iterator(dir_)) result.insert(entry.path().filename());
        return result;
    }

    fs::path dir_;
};

TEST_F(AtomicFileTest, ReadTakesOnlyRegularFilesUpToTheCap) {
    constexpr std::size_t cap = 1000;
    std::ofstream(dir_ / "small") << "content";
    std::ofstream(dir_ / "at-cap") << std::string(cap, 'x');
    {
        // Sparse: the size alone must refuse it, before any byte is read.
        std::ofstream(dir_ / "over-cap");
        fs::resize_file(dir_ / "over-cap", cap + 1);
    }
    fs::create_symlink(dir_ / "small", dir_ / "link-to-small");
    fs::create_symlink("/dev/zero", dir_ / "link-to-zero");
    fs::create_directory(dir_ / "directory");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // opening it for reading would wait for a writer

    const struct {
        const char* name;
        int error;
        std::size_t size;
    } cases[] = {
        {"small", 0, 7},
        {"at-cap", 0, cap},
        {"link-to-small", 0, 7},
        {"over-cap", EFBIG, 0},
        {"link-to-zero", AtomicFile::notRegularFile, 0},
        {"directory", EISDIR, 0},
        {"fifo", AtomicFile::notRegularFile, 0},
        {"missing", ENOENT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "left over";
        EXPECT_EQ(AtomicFile::read(dir_ / c.name, out, cap), c.error) << AtomicFile::describeError(c.error);
        EXPECT_EQ(out.size(), c.size);
    }
    EXPECT_EQ(AtomicFile::describeError(AtomicFile::notRegularFile), "not a regular file");
}

TEST_F(AtomicFileTest, WriteKeepingPreviousLeavesTheReplacedContentAsThePreviousCopy) {
    const auto file = dir_ / "store";
    const auto previous = dir_ / "store.previous";
    ASSERT_EQ(AtomicFile::writeKeepingPrevious(file, "first", 0600, previous), 0);
    EXPECT_EQ(names(), std::set<std::string>{"store"}) << "nothing was there to keep";

    ASSERT_EQ(AtomicFile::writeKeepingPrevious(file, "second", 0640, previous), 0);
    ASSERT_EQ(AtomicFile::writeKeepingPrevious(file, "third", 0640, previous), 0);
    EXPECT_EQ(contents(file), "third");
    EXPECT_EQ(contents(previous), "second");
    EXPECT_EQ(names(), (std::set<std::string>{"store", "store.previous"})) << "no temporaries left";

    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // A plain write leaves the previous copy alone.
    ASSERT_EQ(AtomicFile::write(file, "fourth", 0600), 0);
    EXPECT_EQ(contents(previous), "second");
}

TEST_F(AtomicFileTest, StaleTemporariesGoButThoseALiveWriterHoldsStay) {
    const auto file = dir_ / "store";
    const std::string dead = ".store.tmp-dead01";
    const std::string staging = ".store.tmp-dead01.previous";
    const std::string held = ".store.tmp-live01";
    const std::string otherFiles = ".other.tmp-dead02";
    for (const auto& name : {dead, staging, held, otherFiles, std::string(".store.tmp")}) std::ofstream(dir_ / name) << "x";
    std::ofstream(file) << "{}";
    // Another open file description: flock makes it conflict even within one process.
    const int writer = open((dir_ / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    EXPECT_EQ(AtomicFile::removeStaleTemporaries(file), 2u);
    EXPECT_EQ(names(), (std::set<std::string>{"store", held, otherFiles, ".store.tmp"}));

    EXPECT_EQ(AtomicFile::removeStaleTemporariesIn(dir_), 1u);
    EXPECT_EQ(names(), (std::set<std::string>{"store", held, ".store.tmp"}));

    close(writer);
    EXPECT_EQ(AtomicFile::removeStaleTemporaries(file), 1u) << "once its writer is gone";
    EXPECT_EQ(names(), (std::set<std::string>{"store", ".store.tmp"}));
}

TEST_F(AtomicFileTest, StampChangesWithEveryWriteAndAnEditInPlace) {
    const auto file = dir_ / "store";
    EXPECT_EQ(AtomicFile::stamp(file), std::nullopt);
    ASSERT_EQ(AtomicFile::write(file, "one", 0600), 0);
    const auto first = AtomicFile::stamp(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(AtomicFile::stamp(file), first);

    ASSERT_EQ(AtomicFile::write(file, "one", 0600), 0);
    const auto second = AtomicFile::stamp(file);
    EXPECT_NE(second, first) << "another file took the name";

    std::ofstream(file, std::ios::app) << "!";
    EXPECT_NE(AtomicFile::stamp(file), second) << "written in place";
}

}  // namespace
}  // namespace orbilane
