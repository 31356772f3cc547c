// The local file system: listing (hidden entries, names that are no UTF-8, failures), and
// changes that never overwrite or merge, copy links as links and pipes as pipes, and wait
// their delay on the worker before they start.

#include "Files/LocalFileSystem.h"
#include "ManualMainQueue.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::ManualMainQueue;

std::string localContents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void localWrite(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class LocalFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::freshTestDirectory("local-fs");
        LocalFileSystem::Environment env;
        env.queue = queue_;
        env.wait = [this](std::chrono::milliseconds delay) {
            std::unique_lock lock(mutex_);
            waits_.push_back(delay);
            changed_.notify_all();
            changed_.wait(lock, [&] { return !gated_; });
        };
        env.home = dir_;
        env.downloads = dir_ / "Downloads";
        fs_ = std::make_shared<LocalFileSystem>(env);
    }
    void TearDown() override { open(); }

    void open() {
        std::lock_guard lock(mutex_);
        gated_ = false;
        changed_.notify_all();
    }

    Url url(const fs::path& path, bool directory = false) const { return Url::fromFilePath(path, directory); }

    std::shared_ptr<FileOperation> finish(std::shared_ptr<FileOperation> operation) {
        operation->waitUntilFinished();
        return operation;
    }

    struct Listing {
        std::optional<Result<FileSystem::Items, FileError>> items;
        std::optional<std::int64_t> freeSpace;
    };
    Listing load(const fs::path& folder) {
        Listing listing;
        fs_->load(url(folder, true), [&](Result<FileSystem::Items, FileError> items, std::optional<std::int64_t> space) {
            listing.items = std::move(items);
            listing.freeSpace = space;
        });
        for (int i = 0; i < 100000 && !listing.items; ++i) {
            queue_->runPending();
            std::this_thread::yield();
        }
        return listing;
    }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    fs::path dir_;
    std::shared_ptr<LocalFileSystem> fs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool gated_ = false;
    std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(LocalFileSystemTest, RootAndPlaces) {
    EXPECT_EQ(fs_->rootUrl().string(), "file:///");
    ASSERT_EQ(fs_->places().size(), 2u);
    EXPECT_EQ(fs_->places()[0].name, "Home");
    EXPECT_EQ(fs_->places()[0].url, url(dir_, true));
    EXPECT_EQ(fs_->places()[1].name, "Downloads");
    EXPECT_EQ(fs_->defaultPlace().name, "Home");
}

TEST_F(LocalFileSystemTest, ListsEveryEntryWithTheFreeSpace) {
    localWrite(dir_ / "a.jpg", "x");
    localWrite(dir_ / ".hidden", "x");
    fs::create_directory(dir_ / "folder");
    const std::string latin1 = "caf\xE9.txt";  // no UTF-8
    localWrite(dir_ / latin1, "bytes");
    const auto listing = load(dir_);
    ASSERT_TRUE(listing.items && *listing.items);
    std::set<std::string> names;
    for (const auto& item : **listing.items) {
        names.insert(item->name());
        if (item->name() == ".hidden") {
            EXPECT_TRUE(item->isHidden());
        }
        if (item->name() == "folder") {
            EXPECT_TRUE(item->isDirectory() && item->url().hasDirectoryPath());
        }
        // The URL leads back to the real bytes.
        EXPECT_TRUE(fs::exists(item->url().filePath())) << item->url().string();
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.jpg", ".hidden", "folder", latin1}));
    ASSERT_TRUE(listing.freeSpace);
    EXPECT_GT(*listing.freeSpace, 0);
}

TEST_F(LocalFileSystemTest, AFolderThatCannotBeListedGivesTheError) {
    auto listing = load(dir_ / "missing");
    ASSERT_TRUE(listing.items);
    ASSERT_FALSE(*listing.items);
    EXPECT_EQ(listing.items->error().code, ENOENT);
    EXPECT_FALSE(listing.freeSpace);
    localWrite(dir_ / "file", "x");
    listing = load(dir_ / "file");
    ASSERT_TRUE(listing.items && !*listing.items);
    EXPECT_EQ(listing.items->error().code, ENOTDIR);
}

TEST_F(LocalFileSystemTest, ChangesWaitTheirDelayBeforeTheyAct) {
    localWrite(dir_ / "doomed", "x");
    gated_ = true;
    auto operation = fs_->remove(url(dir_ / "doomed"));
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !waits_.empty(); });
    }
    EXPECT_EQ(waits_[0], std::chrono::milliseconds(std::chrono::seconds(10)));
    EXPECT_EQ(operation->sourceState(), FileOperation::FileState::inProgress);
    EXPECT_TRUE(fs::exists(dir_ / "doomed"));
    open();
    finish(operation);
    EXPECT_FALSE(operation->error());
    EXPECT_EQ(operation->sourceState(), FileOperation::FileState::deleted);
    EXPECT_FALSE(fs::exists(dir_ / "doomed"));
    // Making a folder does not wait.
    finish(fs_->createFolder(url(dir_ / "a" / "b" / "c", true)));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(LocalFileSystemTest, CopiesNeverReplaceOrMerge) {
    localWrite(dir_ / "file", "new");
    localWrite(dir_ / "existing", "old");
    fs::create_directories(dir_ / "tree" / "inner");
    localWrite(dir_ / "tree" / "inner" / "leaf", "leaf");
    fs::create_directories(dir_ / "taken");
    localWrite(dir_ / "taken" / "mine", "mine");

    struct Case {
        const char* from;
        const char* to;
        bool succeeds;
    };
    for (const auto& c : {Case{"file", "copy", true}, Case{"file", "existing", false}, Case{"file", "taken", false},
                          Case{"tree", "taken", false}, Case{"tree", "tree copy", true}, Case{"missing", "x", false}}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        auto operation = finish(fs_->copy(url(dir_ / c.from), url(dir_ / c.to)));
        EXPECT_EQ(!operation->error(), c.succeeds);
        EXPECT_EQ(operation->destinationState(),
                  c.succeeds ? FileOperation::FileState::present : FileOperation::FileState::deleted);
    }
    EXPECT_EQ(localContents(dir_ / "copy"), "new");
    EXPECT_EQ(localContents(dir_ / "existing"), "old");
    EXPECT_EQ(localContents(dir_ / "taken" / "mine"), "mine");
    EXPECT_FALSE(fs::exists(dir_ / "taken" / "inner"));
    EXPECT_EQ(localContents(dir_ / "tree copy" / "inner" / "leaf"), "leaf");
}

TEST_F(LocalFileSystemTest, CopiesLinksAsLinksAndPipesAsPipes) {
    const auto tree = dir_ / "tree";
    fs::create_directories(tree);
    fs::create_symlink("loop", tree / "loop");              // a link to itself
    fs::create_directory_symlink("..", tree / "up");         // a loop through the parent
    fs::create_symlink("/etc/hostname", tree / "outside");
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    const std::string latin1 = "na\xEFve";
    localWrite(tree / latin1, "bytes");
    auto operation = finish(fs_->copy(url(tree, true), url(dir_ / "copy", true)));
    ASSERT_FALSE(operation->error()) << operation->error()->description();
    EXPECT_EQ(fs::read_symlink(dir_ / "copy" / "loop"), "loop");
    EXPECT_EQ(fs::read_symlink(dir_ / "copy" / "up"), "..");
    EXPECT_EQ(fs::read_symlink(dir_ / "copy" / "outside"), "/etc/hostname");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "copy" / "pipe")));
    EXPECT_EQ(localContents(dir_ / "copy" / latin1), "bytes");
}

TEST_F(LocalFileSystemTest, MovesRefuseAnExistingName) {
    localWrite(dir_ / "a", "a");
    localWrite(dir_ / "b", "b");
    auto refused = finish(fs_->move(url(dir_ / "a"), url(dir_ / "b")));
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(refused->error()->code, EEXIST);
    EXPECT_EQ(refused->sourceState(), FileOperation::FileState::present);
    EXPECT_EQ(refused->destinationState(), FileOperation::FileState::deleted);
    EXPECT_EQ(localContents(dir_ / "a"), "a");
    EXPECT_EQ(localContents(dir_ / "b"), "b");

    auto moved = finish(fs_->move(url(dir_ / "a"), url(dir_ / "c")));
    EXPECT_FALSE(moved->error());
    EXPECT_EQ(moved->sourceState(), FileOperation::FileState::deleted);
    EXPECT_EQ(moved->destinationState(), FileOperation::FileState::present);
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    EXPECT_EQ(localContents(dir_ / "c"), "a");
}

TEST_F(LocalFileSystemTest, AMoveAcrossFileSystemsCopiesThenRemoves) {
    const fs::path other = "/dev/shm";
    struct stat here {}, there {};
    if (::stat(dir_.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system at " << other;
    }
    fs::create_directories(dir_ / "tree");
    localWrite(dir_ / "tree" / "leaf", "leaf");
    fs::create_symlink("leaf", dir_ / "tree" / "link");
    const auto target = other / ("orbilane-move-" + std::to_string(::getpid()));
    fs::remove_all(target);
    auto moved = finish(fs_->move(url(dir_ / "tree", true), url(target, true)));
    EXPECT_FALSE(moved->error());
    EXPECT_FALSE(fs::exists(dir_ / "tree"));
    EXPECT_EQ(localContents(target / "leaf"), "leaf");
    EXPECT_EQ(fs::read_symlink(target / "link"), "leaf");
    fs::remove_all(target);
}

TEST_F(LocalFileSystemTest, DeletingALinkLeavesItsTarget) {
    fs::create_directories(dir_ / "kept");
    localWrite(dir_ / "kept" / "file", "x");
    fs::create_directory_symlink(dir_ / "kept", dir_ / "link");
    EXPECT_FALSE(finish(fs_->remove(url(dir_ / "link")))->error());
    EXPECT_EQ(localContents(dir_ / "kept" / "file"), "x");
    auto missing = finish(fs_->remove(url(dir_ / "gone")));
    ASSERT_TRUE(missing->error());
    EXPECT_EQ(missing->error()->code, ENOENT);
}

}  // namespace
}  // namespace orbilane
