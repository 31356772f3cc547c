// The SFTP file system over an in-memory server: construction, listing, the four operations
// with their outcomes and free names, transfers, and what a hostile or broken server can do.

#include "Files/SftpFileSystem.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "MemorySftpSession.h"
#include "SimulatedDisk.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace orbilane {
namespace {

using testing::ManualMainQueue;
using testing::MemorySftpServer;
using testing::MemorySftpSession;
using State = FileOperation::FileState;


class RecordingDelegate final : public FileSystemDelegate {
public:
    void fileSystemWillAddFile(FileSystem&, const Url& url, const std::shared_ptr<FileOperation>& operation) override {
        announced.push_back(url);
        destinationWhenAnnounced.push_back(operation->destination());
    }
    std::vector<Url> announced;
    std::vector<std::optional<Url>> destinationWhenAnnounced;
};

std::string readLocal(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SftpFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.tree->addDirectory("/sdcard");
        auto connected = SftpFileSystem::connect(parameters(), {server_.connector(), queue_});
        ASSERT_TRUE(connected) << connected.error().description();
        fs_ = *connected;
        fs_->setDelegate(delegate_);
        local_ = testing::freshTestDirectory("sftp");
    }

    // A listing starts the changes' session logging in on the changes' queue: let it finish
    // before the in-memory server goes.
    void TearDown() override {
        if (fs_) fs_->remove(remote("/.settled"))->waitUntilFinished();
    }

    static SftpFileSystem::Parameters parameters() {
        SftpFileSystem::Parameters p;
        p.name = "Pixel";
        p.host = "10.0.0.5";
        p.port = 1739;
        p.user = "kdeconnect";
        p.password = "s3cret-pass";
        p.path = "/sdcard";
        p.poolSize = 0;
        return p;
    }

    Url remote(const std::string& path) { return *Url::parse("sftp://kdeconnect@10.0.0.5:1739/sdcard" + path); }
    Url local(const std::string& name, bool folder = false) {
        return Url::fromFilePath(local_ / name, folder);
    }

    // Holds the file operations' queue until the promise is set, so that what the test queues
    // next waits while it gets its handlers.
    std::promise<void> holdOperations() { return holdOperations(*fs_); }
    std::promise<void> holdOperations(SftpFileSystem& fs) {
        auto gate = server_.tree->hold("/sdcard/.hold");
        fs.remove(remote("/.hold"));
        return gate;
    }

    // Another file system on the same server whose downloads see `room`.
    std::shared_ptr<SftpFileSystem> connectWith(SftpFileSystem::Room room) {
        auto p = parameters();
        p.room = std::move(room);
        auto connected = SftpFileSystem::connect(p, {server_.connector(), queue_});
        EXPECT_TRUE(connected) << connected.error().description();
        return connected ? *connected : nullptr;
    }

    std::shared_ptr<FileOperation> finish(std::shared_ptr<FileOperation> operation) {
        operation->waitUntilFinished();
        queue_->runPending();
        return operation;
    }

    Result<FileSystem::Items, FileError> list(const Url& folder) {
        bool answered = false;
        FileSystem::Items items;
        std::optional<FileError> error;
        fs_->load(folder, [&](Result<FileSystem::Items, FileError> result, std::optional<std::int64_t> free) {
            EXPECT_TRUE(queue_->isMainThread());
            EXPECT_FALSE(free);
            answered = true;
            if (result) {
                items = std::move(*result);
            } else {
                error = result.error();
            }
        });
        EXPECT_TRUE(queue_->runUntil([&] { return answered; }));
        if (error) return unexpected(*error);
        return items;
    }

    // Sessions the server has handed out; once a login is counted here its thread is done with
    // the server.
    std::size_t sessionsMade() {
        std::lock_guard lock(server_.mutex);
        return server_.sessions.size();
    }

    static std::vector<std::string> names(const FileSystem::Items& items) {
        std::vector<std::string> result;
        for (const auto& item : items) result.push_back(item->name());
        return result;
    }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    MemorySftpServer server_;
    std::shared_ptr<SftpFileSystem> fs_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    std::filesystem::path local_;
};

TEST_F(SftpFileSystemTest, RootUrlFromTheParts) {
    struct Case {
        std::optional<std::uint16_t> port;
        std::string path;
        std::string root;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "", "sftp://kdeconnect@10.0.0.5/"},
        {22, "/DCIM", "sftp://kdeconnect@10.0.0.5:22/DCIM/"},
        {1739, "/DCIM/", "sftp://kdeconnect@10.0.0.5:1739/DCIM/"},
    };
    for (const auto& c : cases) {
        auto p = parameters();
        p.port = c.port;
        p.path = c.path;
        auto connected = SftpFileSystem::connect(p, {server_.connector(), queue_});
        ASSERT_TRUE(connected);
        EXPECT_EQ((*connected)->rootUrl().string(), c.root);
        EXPECT_EQ((*connected)->port(), c.port.value_or(22));
        EXPECT_EQ((*connected)->rootUrl().string().find("s3cret"), std::string::npos);
    }
    // A relative path forms no URL, and nothing is connected.
    const int before = server_.opened;
    auto p = parameters();
    p.path = "DCIM";
    auto refused = SftpFileSystem::connect(p, {server_.connector(), queue_});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(SftpError::rootUrlInitializationFailed));
    EXPECT_EQ(server_.opened, before);
}

TEST_F(SftpFileSystemTest, ConnectingLogsInOnceAndTheOtherSessionsWhenFirstWanted) {
    auto p = parameters();
    p.poolSize = 3;
    const auto before = sessionsMade();
    auto connected = SftpFileSystem::connect(p, {server_.connector(), queue_});
    ASSERT_TRUE(connected);
    auto fs = *connected;
    EXPECT_EQ(sessionsMade() - before, 1u);

    // The changes' session logs in after the first listing, on its own.
    bool listed = false;
    fs->load(*Url::parse("sftp://kdeconnect@10.0.0.5:1739/sdcard/"), [&](auto result, auto) {
        EXPECT_TRUE(result);
        listed = true;
    });
    ASSERT_TRUE(queue_->runUntil([&] { return listed && sessionsMade() - before == 2; }));

    // The pool logs in all its sessions on the first whole-file load.
    server_.tree->addFile("/sdcard/a.jpg", "picture");
    std::optional<std::string> data;
    fs->loadData(remote("/a.jpg"), [&](std::optional<std::string> bytes, auto) { data = std::move(bytes); });
    ASSERT_TRUE(queue_->runUntil([&] { return data && sessionsMade() - before == 5; }));
    EXPECT_EQ(*data, "picture");
}

TEST_F(SftpFileSystemTest, ALoginThatFailsFailsItsConnectOrItsChange) {
    std::atomic<int> calls = 0;
    std::set<int> refused;
    SftpConnector connector = [&](const SftpEndpoint&) -> Result<std::shared_ptr<SftpSession>, FileError> {
        if (refused.count(++calls)) return unexpected(FileError::ssh(1, "Connection refused"));
        return std::shared_ptr<SftpSession>(std::make_shared<MemorySftpSession>(server_.tree));
    };
    refused = {1};
    auto failed = SftpFileSystem::connect(parameters(), {connector, queue_});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Connection refused");

    // The changes' session is refused once: that change fails with the login's error, and the
    // next change logs in again.
    calls = 0;
    refused = {2};
    auto connected = SftpFileSystem::connect(parameters(), {connector, queue_});
    ASSERT_TRUE(connected);
    auto first = (*connected)->createFolder(remote("/first/"));
    first->waitUntilFinished();
    ASSERT_TRUE(first->error());
    EXPECT_EQ(first->error()->text, "Connection refused");
    auto second = (*connected)->createFolder(remote("/second/"));
    second->waitUntilFinished();
    EXPECT_FALSE(second->error());
    EXPECT_TRUE(server_.tree->exists("/sdcard/second"));
    EXPECT_EQ(calls, 3);
}

TEST_F(SftpFileSystemTest, ListingSortsFoldersFirstAndSkipsNamesOutsideTheFolder) {
    server_.tree->addFile("/sdcard/b", "bb");
    server_.tree->addFile("/sdcard/A", "a");
    server_.tree->addDirectory("/sdcard/Zeta");
    server_.tree->addDirectory("/sdcard/dir");
    server_.tree->addFile("/sdcard/.hidden", "");
    SftpAttributes noAttributes;
    SftpAttributes blockDevice{0, 060644, std::nullopt};
    SftpAttributes huge{std::uint64_t{1} << 63, 0100644, std::nullopt};
    server_.tree->extraEntries["/sdcard"] = {
        {"photos/", {0, 040755, 1}},  {"../", {0, 040755, 1}},   {"", {}},          {"a/b", {}},
        {std::string("x\0y", 3), {}}, {"/", {0, 040755, 1}},     {"plain", noAttributes},
        {"disk", blockDevice},        {"big", huge},             {"caf\xC3\xA9\xFF", {}},
    };
    testing::LogCapture log;
    auto items = list(remote("/"));
    ASSERT_TRUE(items) << items.error().description();
    EXPECT_EQ(names(*items), (std::vector<std::string>{"dir", "photos", "Zeta", ".hidden", "A", "b", "big",
                                                       "caf\xC3\xA9\xFF", "disk", "plain"}));
    const auto& photos = (*items)[1];
    EXPECT_TRUE(photos->isDirectory());
    EXPECT_EQ(photos->url().string(), "sftp://kdeconnect@10.0.0.5:1739/sdcard/photos/");
    const auto find = [&](const std::string& name) {
        for (const auto& item : *items) {
            if (item->name() == name) return item;
        }
        return std::shared_ptr<FileItem>();
    };
    EXPECT_TRUE(find(".hidden")->isHidden());
    EXPECT_EQ(find(".hidden")->staticFlags(), 14);
    EXPECT_FALSE(find("plain")->isDirectory());
    EXPECT_EQ(find("plain")->fileSize(), 0);
    EXPECT_FALSE(find("plain")->modate());
    EXPECT_FALSE(find("disk")->isDirectory());
    EXPECT_EQ(find("big")->fileSize(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(find("b")->fileSize(), 2);
    EXPECT_TRUE(find("b")->modate());
    // Each unusable name was logged (but not "." and "..").
    const auto records = log.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const LogRecord& r) { return r.message.find("Skipping the entry") != std::string::npos; }),
              5);
}

// A phone's camera folder may hold a hundred thousand photos: what each listed item holds
// (its name, its place, its icon and attributes) stays small. The items share their folder's
// URL and icon names; each item's URL is still its own.
TEST_F(SftpFileSystemTest, AListedItemCostsUnder300Bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the allocator's figures are not the program's under a sanitizer";
#else
    constexpr std::size_t count = 20000;
    server_.tree->addDirectory("/sdcard/DCIM");
    server_.tree->addDirectory("/sdcard/DCIM/Camera");
    for (std::size_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/sdcard/DCIM/Camera/IMG_20231218_%06zu.jpg", i);
        server_.tree->addFile(name, "");
    }
    const auto heapInUse = [] {
        const auto info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    // A first listing fills what is kept for every later one (the content type tables).
    ASSERT_TRUE(list(remote("/DCIM/Camera/")));
    const auto before = heapInUse();
    auto items = list(remote("/DCIM/Camera/"));
    const auto after = heapInUse();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), count);
    const double perItem = (static_cast<double>(after) - static_cast<double>(before)) / count;
    EXPECT_LT(perItem, 300.0);
    EXPECT_EQ((*items)[17]->url().string(), "sftp://kdeconnect@10.0.0.5:1739/sdcard/DCIM/Camera/IMG_20231218_000017.jpg");
    EXPECT_EQ((*items)[17]->icon(), FileItem::iconFor("IMG_20231218_000017.jpg", false));
#endif
}

TEST_F(SftpFileSystemTest, ListingErrorsReachTheHandlerUnchanged) {
    auto missing = list(remote("/nowhere/"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNoSuchFile(missing.error()));
    server_.tree->addDirectory("/sdcard/empty");
    auto empty = list(remote("/empty/"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(SftpFileSystemTest, ListingAfterTheFileSystemIsGoneFailsWithConnectionFailed) {
    bool answered = false;
    std::promise<void> gate;
    // Hold the browse queue so the listing runs only after the release.
    server_.tree->failWith = [future = gate.get_future().share()](const std::string& call,
                                                                  const std::string&) -> std::optional<FileError> {
        if (call == "list") future.wait();
        return std::nullopt;
    };
    fs_->load(remote("/"), [](const Result<FileSystem::Items, FileError>&, std::optional<std::int64_t>) {});
    bool failed = false;
    fs_->load(remote("/"), [&](const Result<FileSystem::Items, FileError>& items, std::optional<std::int64_t>) {
        answered = true;
        failed = !items && items.error().is(SftpError::connectionFailed);
    });
    fs_.reset();
    gate.set_value();
    ASSERT_TRUE(queue_->runUntil([&] { return answered; }));
    EXPECT_TRUE(failed);
}

struct OutcomeCase {
    const char* name;
    FileOperation::Kind kind;
    enum { success, failure, noSession } how;
    State source;
    State destination;
};

TEST_F(SftpFileSystemTest, OperationsEndInTheStatesOfTheirOutcome) {
    using K = FileOperation::Kind;
    const std::vector<OutcomeCase> cases = {
        {"delete ok", K::remove, OutcomeCase::success, State::deleted, State::unchanged},
        {"delete fails", K::remove, OutcomeCase::failure, State::present, State::unchanged},
        {"delete no session", K::remove, OutcomeCase::noSession, State::present, State::unchanged},
        {"copy ok", K::copy, OutcomeCase::success, State::unchanged, State::present},
        {"copy fails", K::copy, OutcomeCase::failure, State::unchanged, State::deleted},
        {"copy no session", K::copy, OutcomeCase::noSession, State::unchanged, State::deleted},
        {"move ok", K::move, OutcomeCase::success, State::deleted, State::present},
        {"move fails", K::move, OutcomeCase::failure, State::present, State::deleted},
        {"move no session", K::move, OutcomeCase::noSession, State::present, State::deleted},
        {"mkdir ok", K::createFolder, OutcomeCase::success, State::unchanged, State::present},
        {"mkdir fails", K::createFolder, OutcomeCase::failure, State::unchanged, State::deleted},
        {"mkdir no session", K::createFolder, OutcomeCase::noSession, State::unchanged, State::deleted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.tree->addFile("/sdcard/a.txt", "hello");
        server_.tree->failWith = nullptr;
        if (c.how == OutcomeCase::failure) {
            server_.tree->failWith = [](const std::string& call, const std::string&) -> std::optional<FileError> {
                if (call == "stat" || call == "list") return std::nullopt;
                return FileError::sftpStatus(SftpStatus::permissionDenied, "Permission denied");
            };
        }
        auto fs = fs_;
        std::promise<void> gate;
        if (c.how == OutcomeCase::noSession) {
            // The file system is released while an earlier operation holds its queue.
            auto other = SftpFileSystem::connect(parameters(), {server_.connector(), queue_});
            ASSERT_TRUE(other);
            fs = *other;
            server_.tree->failWith = [future = gate.get_future().share()](
                                         const std::string& call, const std::string& path) -> std::optional<FileError> {
                if (call == "mkdir" && path == "/sdcard/blocker") future.wait();
                return std::nullopt;
            };
            fs->createFolder(remote("/blocker/"));
        }
        std::shared_ptr<FileOperation> operation;
        switch (c.kind) {
            case K::remove: operation = fs->remove(remote("/a.txt")); break;
            case K::copy: operation = fs->copy(remote("/a.txt"), remote("/b.txt")); break;
            case K::move: operation = fs->move(remote("/a.txt"), remote("/c.txt")); break;
            case K::createFolder: operation = fs->createFolder(remote("/new/")); break;
        }
        if (c.how == OutcomeCase::noSession) {
            fs.reset();
            gate.set_value();
        }
        finish(operation);
        EXPECT_EQ(operation->sourceState(), c.source);
        EXPECT_EQ(operation->destinationState(), c.destination);
        EXPECT_EQ(operation->error().has_value(), c.how != OutcomeCase::success);
        if (c.how == OutcomeCase::noSession) {
            ASSERT_TRUE(operation->error());
            EXPECT_TRUE(operation->error()->is(SftpError::connectionFailed)) << operation->error()->description();
        }
        // Start the next case from the same tree.
        for (const auto& path : server_.tree->paths()) {
            if (path.starts_with("/sdcard/")) {
                std::lock_guard lock(server_.tree->mutex);
                server_.tree->nodes_.erase(path);
            }
        }
    }
}

TEST_F(SftpFileSystemTest, TakenNamesMoveOnAndTheDelegateHearsTheFinalName) {
    server_.tree->addFile("/sdcard/photo.jpg", "jpeg");
    server_.tree->addFile("/sdcard/photo(1).jpg", "jpeg");
    server_.tree->addDirectory("/sdcard/Photos");
    auto copied = finish(fs_->copy(remote("/photo.jpg"), remote("/photo.jpg")));
    ASSERT_FALSE(copied->error()) << copied->error()->description();
    EXPECT_EQ(copied->destination(), remote("/photo(2).jpg"));
    EXPECT_EQ(server_.tree->node("/sdcard/photo(2).jpg")->data, "jpeg");
    auto renamed = finish(fs_->move(remote("/photo(2).jpg"), remote("/photo.jpg")));
    EXPECT_EQ(renamed->destination()->string(), remote("/photo(3).jpg").string());
    EXPECT_FALSE(server_.tree->exists("/sdcard/photo(2).jpg"));
    auto folder = finish(fs_->createFolder(remote("/Photos/")));
    EXPECT_EQ(folder->destination(), remote("/Photos(1)/"));
    EXPECT_TRUE(server_.tree->node("/sdcard/Photos(1)")->isDirectory);
    ASSERT_EQ(delegate_->announced.size(), 3u);
    EXPECT_EQ(delegate_->announced[0], remote("/photo(2).jpg"));
    EXPECT_EQ(delegate_->destinationWhenAnnounced[0], remote("/photo(2).jpg"));
    EXPECT_EQ(delegate_->announced[2], remote("/Photos(1)/"));
}

TEST_F(SftpFileSystemTest, AnUnclearExistenceProbeFailsInsteadOfOverwriting) {
    server_.tree->addFile("/sdcard/a.txt", "keep me");
    server_.tree->addFile("/sdcard/b.txt", "keep me too");
    server_.tree->failWith = [](const std::string& call, const std::string& path) -> std::optional<FileError> {
        if (call == "stat" && path == "/sdcard/b.txt") return FileError::sftpStatus(SftpStatus::permissionDenied, "no");
        return std::nullopt;
    };
    auto copy = finish(fs_->copy(remote("/a.txt"), remote("/b.txt")));
    ASSERT_TRUE(copy->error());
    EXPECT_EQ(copy->error()->code, SftpStatus::permissionDenied);
    EXPECT_EQ(server_.tree->node("/sdcard/b.txt")->data, "keep me too");
}

TEST_F(SftpFileSystemTest, EveryNameTakenEndsWithFileExists) {
    server_.tree->failWith = [](const std::string& call, const std::string&) -> std::optional<FileError> {
        if (call == "stat") return std::nullopt;
        return std::nullopt;
    };
    // A server that says every path exists.
    auto everything = std::make_shared<testing::MemorySftpTree>();
    SftpConnector liar = [](const SftpEndpoint&) -> Result<std::shared_ptr<SftpSession>, FileError> {
        class Liar final : public SftpSession {
        public:
            bool isActive() override { return true; }
            void close() override {}
            void interrupt() override {}
            Result<std::vector<SftpEntry>, FileError> list(const std::string&) override { return std::vector<SftpEntry>{}; }
            Result<SftpAttributes, FileError> stat(const std::string&) override { return SftpAttributes{}; }
            Result<void, FileError> remove(const std::string&) override { return {}; }
            Result<void, FileError> removeDirectory(const std::string&) override { return {}; }
            Result<void, FileError> makeDirectory(const std::string&) override { return {}; }
            Result<void, FileError> rename(const std::string&, const std::string&) override { return {}; }
            Result<std::unique_ptr<SftpFile>, FileError> openForReading(const std::string&, bool) override {
                return unexpected(FileError::sftp(SftpError::connectionFailed));
            }
            Result<std::unique_ptr<SftpFile>, FileError> createExclusive(const std::string&) override {
                return unexpected(FileError::sftp(SftpError::connectionFailed));
            }
        };
        return std::shared_ptr<SftpSession>(std::make_shared<Liar>());
    };
    auto fs = SftpFileSystem::connect(parameters(), {liar, queue_});
    ASSERT_TRUE(fs);
    auto folder = finish((*fs)->createFolder(remote("/new/")));
    ASSERT_TRUE(folder->error());
    EXPECT_TRUE(folder->error()->is(FileSystemError::fileExists));
    EXPECT_EQ(folder->destination(), remote("/new/"));
}

TEST_F(SftpFileSystemTest, RecursiveDeleteGoesDepthFirstAndStopsAtTheFirstError) {
    server_.tree->addDirectory("/sdcard/empty");
    auto empty = finish(fs_->remove(remote("/empty/")));
    EXPECT_FALSE(empty->error());
    EXPECT_EQ(server_.tree->calls.back(), "rmdir /sdcard/empty");

    server_.tree->addDirectory("/sdcard/t");
    server_.tree->addDirectory("/sdcard/t/sub");
    server_.tree->addFile("/sdcard/t/sub/x", "x");
    server_.tree->addFile("/sdcard/t/y", "y");
    // A name the server should never send must not delete the folder above.
    server_.tree->extraEntries["/sdcard/t"] = {{"../", {0, 040755, 0}}};
    server_.tree->calls.clear();
    auto tree = finish(fs_->remove(remote("/t/")));
    EXPECT_FALSE(tree->error()) << tree->error()->description();
    EXPECT_FALSE(server_.tree->exists("/sdcard/t"));
    EXPECT_TRUE(server_.tree->exists("/sdcard"));
    const std::vector<std::string> expected = {"rmdir /sdcard/t", "list /sdcard/t", "rmdir /sdcard/t/sub",
                                               "list /sdcard/t/sub", "remove /sdcard/t/sub/x", "rmdir /sdcard/t/sub",
                                               "remove /sdcard/t/y", "rmdir /sdcard/t"};
    EXPECT_EQ(server_.tree->calls, expected);

    server_.tree->addDirectory("/sdcard/u");
    server_.tree->addFile("/sdcard/u/a", "a");
    server_.tree->addFile("/sdcard/u/b", "b");
    server_.tree->failWith = [](const std::string& call, const std::string& path) -> std::optional<FileError> {
        if (call == "remove" && path == "/sdcard/u/a") return FileError::sftpStatus(SftpStatus::permissionDenied, "no");
        return std::nullopt;
    };
    auto stopped = finish(fs_->remove(remote("/u/")));
    ASSERT_TRUE(stopped->error());
    EXPECT_EQ(stopped->error()->code, SftpStatus::permissionDenied);
    EXPECT_TRUE(server_.tree->exists("/sdcard/u/b"));

    // A folder URL without its mark is removed as a file, and the server refuses.
    server_.tree->failWith = nullptr;
    auto asFile = finish(fs_->remove(remote("/u")));
    ASSERT_TRUE(asFile->error());
    EXPECT_TRUE(server_.tree->exists("/sdcard/u"));
}

TEST_F(SftpFileSystemTest, DownloadReadsInChunksAndReportsProgress) {
    const std::string data(1048577, 'z');
    server_.tree->addFile("/sdcard/big.bin", data);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    auto gate = holdOperations();
    auto operation = fs_->copy(remote("/big.bin"), local("big.bin"));
    operation->setProgressHandler([&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    gate.set_value();
    finish(operation);
    ASSERT_FALSE(operation->error()) << operation->error()->description();
    EXPECT_EQ(server_.tree->readOffsets, (std::vector<std::uint64_t>{0, 524288, 1048576, 1048577}));
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {0, 1048577}, {524288, 1048577}, {1048576, 1048577}, {1048577, 1048577}};
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(readLocal(local_ / "big.bin"), data);
    const auto mode = std::filesystem::status(local_ / "big.bin").permissions() & std::filesystem::perms::all;
    EXPECT_EQ(mode & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

TEST_F(SftpFileSystemTest, DownloadEdgeCases) {
    server_.tree->addFile("/sdcard/empty", "");
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    auto gate = holdOperations();
    auto empty = fs_->copy(remote("/empty"), local("empty"));
    empty->setProgressHandler([&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    gate.set_value();
    finish(empty);
    EXPECT_FALSE(empty->error());
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
    EXPECT_TRUE(std::filesystem::exists(local_ / "empty"));

    // Without the attributes the total is 0 throughout.
    server_.tree->addFile("/sdcard/nostat", "abc");
    server_.tree->failWith = [](const std::string& call, const std::string& path) -> std::optional<FileError> {
        if (call == "stat" && path == "/sdcard/nostat") return FileError::sftpStatus(SftpStatus::failure, "no");
        return std::nullopt;
    };
    progress.clear();
    auto gate2 = holdOperations();
    auto nostat = fs_->copy(remote("/nostat"), local("nostat"));
    nostat->setProgressHandler([&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    gate2.set_value();
    finish(nostat);
    EXPECT_FALSE(nostat->error());
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {3, 0}}));
    server_.tree->failWith = nullptr;

    // A local name taken by a link is never followed: the copy goes to the next free name.
    std::filesystem::create_symlink("/etc/passwd", local_ / "link");
    server_.tree->addFile("/sdcard/link", "mine");
    auto linked = finish(fs_->copy(remote("/link"), local("link")));
    EXPECT_FALSE(linked->error());
    EXPECT_EQ(linked->destination(), local("link(1)"));
    EXPECT_EQ(readLocal(local_ / "link(1)"), "mine");

    // A target that cannot be created.
    auto nowhere = finish(fs_->copy(remote("/empty"), Url::fromFilePath(local_ / "missing" / "x")));
    ASSERT_TRUE(nowhere->error());
    EXPECT_TRUE(nowhere->error()->is(FileSystemError::copyFailed));
    EXPECT_EQ(nowhere->error()->reason, "could not create the local file");
}

TEST_F(SftpFileSystemTest, CancellingADownloadRemovesThePartialFile) {
    server_.tree->addFile("/sdcard/big.bin", std::string(3 * 524288, 'q'));
    auto gate = holdOperations();
    auto operation = fs_->copy(remote("/big.bin"), local("big.bin"));
    std::weak_ptr<FileOperation> weak = operation;
    operation->setProgressHandler([weak](std::int64_t done, std::int64_t) {
        auto operation = weak.lock();
        if (done > 0 && operation) operation->cancel();
    });
    gate.set_value();
    finish(operation);
    ASSERT_TRUE(operation->error());
    EXPECT_TRUE(operation->error()->is(SftpError::operationCancelled));
    EXPECT_EQ(operation->destinationState(), State::deleted);
    EXPECT_FALSE(std::filesystem::exists(local_ / "big.bin"));
    EXPECT_FALSE(std::filesystem::exists(local_ / "big.bin.part"));
}

TEST_F(SftpFileSystemTest, AConnectionLostMidDownloadRemovesThePartialFile) {
    server_.tree->addFile("/sdcard/big.bin", std::string(3 * 524288, 'q'));
    server_.tree->failWith = [](const std::string& call, const std::string&) -> std::optional<FileError> {
        static std::atomic<int> reads{0};
        if (call == "read" && ++reads > 1) return FileError::ssh(-1, "Socket closed by peer");
        return std::nullopt;
    };
    auto operation = finish(fs_->copy(remote("/big.bin"), local("big.bin")));
    ASSERT_TRUE(operation->error());
    EXPECT_EQ(operation->error()->text, "Socket closed by peer");
    EXPECT_FALSE(std::filesystem::exists(local_ / "big.bin"));
    EXPECT_FALSE(std::filesystem::exists(local_ / "big.bin.part"));
}

// A server that stops answering mid-download: nothing happens for just under the stall
// time-out (virtual time), the bytes so far sit under "big.bin.part" only; at the time-out the
// copy fails naming the file, the partial file goes, and the next change connects again.
TEST_F(SftpFileSystemTest, ADownloadWithoutProgressForTheStallTimeOutFailsAndLeavesNoFile) {
    using namespace std::chrono_literals;
    const auto timeout = SftpFileSystem::Timing{}.stallTimeout;
    EXPECT_EQ(timeout, MainQueue::Duration(30s));
    server_.tree->addFile("/sdcard/big.bin", std::string(3 * 524288, 'q'));
    std::optional<std::promise<void>> stall;
    std::atomic<bool> stalled{false};
    auto gate = holdOperations();
    auto operation = fs_->copy(remote("/big.bin"), local("big.bin"));
    operation->setProgressHandler([&](std::int64_t done, std::int64_t) {
        // After the first chunk the server answers no more.
        if (done > 0 && !stall) {
            stall = server_.tree->hold("/sdcard/big.bin");
            stalled = true;
        }
    });
    gate.set_value();
    ASSERT_TRUE(queue_->runUntil([&] { return stalled.load(); }));
    const int sessionsBefore = server_.opened;

    queue_->advance(timeout - 1s);
    EXPECT_FALSE(operation->isFinished());
    EXPECT_TRUE(std::filesystem::exists(local_ / "big.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(local_ / "big.bin"));

    queue_->advance(1s);
    finish(operation);
    ASSERT_TRUE(operation->error());
    EXPECT_TRUE(operation->error()->is(FileSystemError::copyFailed));
    EXPECT_EQ(operation->error()->reason, "no progress for 30 s");
    EXPECT_NE(operation->error()->description().find("/sdcard/big.bin"), std::string::npos)
        << operation->error()->description();
    EXPECT_FALSE(std::filesystem::exists(local_ / "big.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(local_ / "big.bin"));

    // The broken session is replaced for what comes next.
    stall->set_value();
    auto folder = finish(fs_->createFolder(remote("/after/")));
    EXPECT_FALSE(folder->error()) << folder->error()->description();
    EXPECT_TRUE(server_.tree->exists("/sdcard/after"));
    EXPECT_EQ(server_.opened, sessionsBefore + 1);

    // A slow download that keeps moving never stalls: each chunk restarts the time. Each chunk
    // waits here while just under the time-out passes.
    server_.tree->addFile("/sdcard/slow.bin", std::string(3 * 524288, 's'));
    std::atomic<int> chunks{0};
    std::atomic<int> released{0};
    auto slowGate = holdOperations();
    auto slow = fs_->copy(remote("/slow.bin"), local("slow.bin"));
    slow->setProgressHandler([&](std::int64_t done, std::int64_t) {
        if (done == 0) return;
        const int mine = ++chunks;
        while (released.load() < mine) std::this_thread::yield();
    });
    slowGate.set_value();
    for (int chunk = 1; chunk <= 3; ++chunk) {
        if (!queue_->runUntil([&] { return chunks.load() >= chunk; })) {
            ADD_FAILURE() << "chunk " << chunk << " never came";
            break;
        }
        queue_->advance(timeout - 1s);
        released = chunk;
    }
    released = 1000;
    finish(slow);
    EXPECT_FALSE(slow->error()) << slow->error()->description();
    EXPECT_EQ(readLocal(local_ / "slow.bin"), std::string(3 * 524288, 's'));
}

// The bytes stay under "<name>.part" until the last one is in; a name taken meanwhile is never
// written over.
TEST_F(SftpFileSystemTest, ADownloadTakesItsNameOnlyWhenComplete) {
    server_.tree->addFile("/sdcard/photo.jpg", std::string(2 * 524288 + 7, 'p'));
    std::vector<std::pair<bool, bool>> seen;  // (final name, .part) at each progress step
    auto gate = holdOperations();
    auto operation = fs_->copy(remote("/photo.jpg"), local("photo.jpg"));
    operation->setProgressHandler([&](std::int64_t done, std::int64_t) {
        seen.emplace_back(std::filesystem::exists(local_ / "photo.jpg"),
                          std::filesystem::exists(local_ / "photo.jpg.part"));
        // Another program takes the name while the bytes come.
        if (done > 0 && !std::filesystem::exists(local_ / "photo.jpg")) std::ofstream(local_ / "photo.jpg") << "theirs";
    });
    gate.set_value();
    finish(operation);
    ASSERT_FALSE(operation->error()) << operation->error()->description();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::make_pair(false, true));
    EXPECT_EQ(readLocal(local_ / "photo.jpg"), "theirs");
    EXPECT_EQ(readLocal(local_ / "photo(1).jpg"), std::string(2 * 524288 + 7, 'p'));
    EXPECT_FALSE(std::filesystem::exists(local_ / "photo.jpg.part"));
}

// The partial file's name keeps within the folder's name limit: a name too long for ".part"
// keeps its start and takes a tag of the whole name, so that two long names sharing their start
// keep apart; a UTF-8 character is never cut.
TEST_F(SftpFileSystemTest, PartialNamesStayWithinTheNameLimit) {
    EXPECT_EQ(SftpFileSystem::partName("photo.jpg", 255), "photo.jpg.part");
    EXPECT_EQ(SftpFileSystem::partName(std::string(250, 'a'), 255), std::string(250, 'a') + ".part");
    std::string accented;
    for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
    const std::string longest = std::string(251, 'L') + ".txt";
    for (const auto& name : {longest, std::string(251, 'L') + ".jpg", std::string(251, 'a'), std::string(4000, 'x'),
                             accented}) {
        const auto part = SftpFileSystem::partName(name, 255);
        SCOPED_TRACE(part);
        EXPECT_LE(part.size(), 255u);
        EXPECT_GE(part.size(), 250u);
        EXPECT_TRUE(part.ends_with(".part"));
        const auto kept = part.substr(0, part.rfind('~'));
        EXPECT_TRUE(name.starts_with(kept));
        EXPECT_EQ(SftpFileSystem::partName(name, 255), part);
    }
    EXPECT_NE(SftpFileSystem::partName(longest, 255), SftpFileSystem::partName(std::string(251, 'L') + ".jpg", 255));
    EXPECT_EQ(SftpFileSystem::partName(accented, 255).rfind('~') % 2, 0u);
    // A folder whose limit is shorter than the tag still gets a name.
    EXPECT_EQ(SftpFileSystem::partName("abcdef", 8).size(), 14u);

    // The longest name the local disk takes arrives under that name, nothing else left beside it.
    server_.tree->addFile("/sdcard/" + longest, "long");
    const auto folder = local_ / "long";
    std::filesystem::create_directories(folder);
    auto saved = finish(fs_->copy(remote("/" + longest), Url::fromFilePath(folder / longest)));
    ASSERT_FALSE(saved->error()) << saved->error()->description();
    EXPECT_EQ(readLocal(folder / longest), "long");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

// The room left on the local disk bounds a download, not the size the listing gave: a file that
// grows while it comes arrives whole while there is room, and the files of a folder count
// together, so files each smaller than the look-interval still stop before the reserve.
TEST_F(SftpFileSystemTest, TheDisksRoomBoundsADownloadNotTheListedSize) {
    constexpr std::uint64_t MiB = 1 << 20;
    const std::uint64_t size = std::uint64_t{10} << 30;
    const auto reserve = SftpFileSystem::reserveFor(size);

    const auto roomy = local_ / "roomy";
    std::filesystem::create_directories(roomy);
    testing::SimulatedDisk plenty(roomy, size, reserve + 100 * MiB);
    auto fs = connectWith(plenty.room());
    ASSERT_TRUE(fs);
    server_.tree->addFile("/sdcard/growing.log", std::string(MiB, 'g'));
    const std::string grown(20 * MiB + 3, 'g');
    auto gate = holdOperations(*fs);
    auto growing = fs->copy(remote("/growing.log"), Url::fromFilePath(roomy / "growing.log"));
    growing->setProgressHandler([&](std::int64_t done, std::int64_t) {
        if (done > 0 && done < static_cast<std::int64_t>(MiB)) server_.tree->addFile("/sdcard/growing.log", grown);
    });
    gate.set_value();
    finish(growing);
    ASSERT_FALSE(growing->error()) << growing->error()->description();
    EXPECT_EQ(readLocal(roomy / "growing.log"), grown);

    // Eight files of 3 MiB on a disk with 18 MiB above its reserve: the first look (after
    // 8 MiB) finds room for the next 8, the second does not.
    server_.tree->addDirectory("/sdcard/Burst");
    for (int i = 0; i < 8; ++i) server_.tree->addFile("/sdcard/Burst/" + std::to_string(i), std::string(3 * MiB, 'b'));
    const auto tight = local_ / "tight";
    std::filesystem::create_directories(tight);
    testing::SimulatedDisk short_(tight, size, reserve + 18 * MiB);
    auto shortFs = connectWith(short_.room());
    ASSERT_TRUE(shortFs);
    auto burst = finish(shortFs->copy(remote("/Burst/"), Url::fromFilePath(tight / "Burst", true)));
    ASSERT_TRUE(burst->error());
    EXPECT_TRUE(burst->error()->is(FileSystemError::copyFailed)) << burst->error()->description();
    EXPECT_NE(burst->error()->description().find("/sdcard/Burst/5"), std::string::npos) << burst->error()->description();
    EXPECT_EQ(short_.lowest(), reserve + 2 * MiB);
    // The files that had arrived stay; the one under way goes.
    EXPECT_TRUE(std::filesystem::exists(tight / "Burst" / "4"));
    EXPECT_FALSE(std::filesystem::exists(tight / "Burst" / "5.part"));
    EXPECT_FALSE(std::filesystem::exists(tight / "Burst" / "5"));
}

TEST_F(SftpFileSystemTest, FolderDownloadKeepsNamesInsideAndReportsNoProgress) {
    server_.tree->addDirectory("/sdcard/Album");
    server_.tree->addFile("/sdcard/Album/one.jpg", "1");
    server_.tree->addFile("/sdcard/Album/.two", "2");
    server_.tree->addDirectory("/sdcard/Album/Sub");
    server_.tree->addFile("/sdcard/Album/Sub/three", "3");
    server_.tree->extraEntries["/sdcard/Album"] = {{"../escape", {1, 0100644, 0}}, {"..", {0, 040755, 0}}};
    bool progressed = false;
    auto gate = holdOperations();
    auto operation = fs_->copy(remote("/Album/"), local("Album", true));
    operation->setProgressHandler([&](std::int64_t, std::int64_t) { progressed = true; });
    gate.set_value();
    finish(operation);
    ASSERT_FALSE(operation->error()) << operation->error()->description();
    EXPECT_FALSE(progressed);
    EXPECT_EQ(readLocal(local_ / "Album" / "one.jpg"), "1");
    EXPECT_EQ(readLocal(local_ / "Album" / ".two"), "2");
    EXPECT_EQ(readLocal(local_ / "Album" / "Sub" / "three"), "3");
    EXPECT_FALSE(std::filesystem::exists(local_ / "escape"));
    EXPECT_FALSE(std::filesystem::exists(local_ / "Album" / "escape"));
}

TEST_F(SftpFileSystemTest, CancellingAFolderDownloadKeepsFinishedFiles) {
    server_.tree->addDirectory("/sdcard/Album");
    server_.tree->addFile("/sdcard/Album/a", "a");
    server_.tree->addFile("/sdcard/Album/b", "b");
    std::shared_ptr<FileOperation> operation;
    std::promise<std::shared_ptr<FileOperation>> handle;
    auto shared = handle.get_future().share();
    server_.tree->failWith = [shared](const std::string& call, const std::string& path) -> std::optional<FileError> {
        // Once the first file is down, the user cancels.
        if (call == "stat" && path == "/sdcard/Album/b") shared.get()->cancel();
        return std::nullopt;
    };
    operation = fs_->copy(remote("/Album/"), local("Album", true));
    handle.set_value(operation);
    finish(operation);
    ASSERT_TRUE(operation->error());
    EXPECT_TRUE(operation->error()->is(SftpError::operationCancelled));
    EXPECT_EQ(readLocal(local_ / "Album" / "a"), "a");
    EXPECT_FALSE(std::filesystem::exists(local_ / "Album" / "b"));
}

TEST_F(SftpFileSystemTest, UploadsAndRemoteCopiesStreamIntoNewFiles) {
    std::filesystem::create_directories(local_ / "up" / "inner");
    const std::string big(3 * SftpFileSystem::writeBlockSize + 5, 'u');
    { std::ofstream(local_ / "up" / "big.bin", std::ios::binary) << big; }
    { std::ofstream(local_ / "up" / ".hidden") << "h"; }
    { std::ofstream(local_ / "up" / "inner" / "x") << "x"; }
    auto upload = finish(fs_->copy(local("up", true), remote("/up/")));
    ASSERT_FALSE(upload->error()) << upload->error()->description();
    EXPECT_EQ(server_.tree->node("/sdcard/up/big.bin")->data, big);
    EXPECT_EQ(server_.tree->node("/sdcard/up/.hidden")->data, "h");
    EXPECT_EQ(server_.tree->node("/sdcard/up/inner/x")->data, "x");

    auto again = finish(fs_->copy(local("up/big.bin"), remote("/up/big.bin")));
    EXPECT_EQ(again->destination(), remote("/up/big(1).bin"));
    EXPECT_EQ(server_.tree->node("/sdcard/up/big(1).bin")->data, big);

    auto remoteCopy = finish(fs_->copy(remote("/up/"), remote("/up/")));
    ASSERT_FALSE(remoteCopy->error()) << remoteCopy->error()->description();
    EXPECT_EQ(remoteCopy->destination(), remote("/up(1)/"));
    EXPECT_EQ(server_.tree->node("/sdcard/up(1)/inner/x")->data, "x");
    EXPECT_EQ(server_.tree->node("/sdcard/up(1)/big.bin")->data, big);
}

TEST_F(SftpFileSystemTest, AWriteTheServerRefusesLateFailsTheCopy) {
    // Writes are answered after they return; the refusal surfaces only when the copy waits for
    // the last answers, and must not end as success.
    { std::ofstream(local_ / "a.bin") << std::string(SftpFileSystem::writeBlockSize + 1, 'a'); }
    server_.tree->addFile("/sdcard/r.bin", "remote");
    server_.tree->failWith = [](const std::string& call, const std::string&) -> std::optional<FileError> {
        if (call == "finish") return FileError::sftpStatus(SftpStatus::failure, "No space left on device");
        return std::nullopt;
    };
    const struct {
        const char* name;
        Url source;
    } cases[] = {{"upload", local("a.bin")}, {"copy on the server", remote("/r.bin")}};
    for (const auto& c : cases) {
        auto operation = finish(fs_->copy(c.source, remote("/new.bin")));
        ASSERT_TRUE(operation->error()) << c.name;
        EXPECT_EQ(operation->error()->domain, FileError::Domain::sftpStatus) << c.name;
        EXPECT_EQ(operation->error()->code, SftpStatus::failure) << c.name;
        EXPECT_EQ(operation->destinationState(), State::deleted) << c.name;
    }
}

TEST_F(SftpFileSystemTest, ACopyWithNeitherEndOnTheServerFails) {
    { std::ofstream(local_ / "a") << "a"; }
    auto operation = finish(fs_->copy(local("a"), local("b")));
    ASSERT_TRUE(operation->error());
    EXPECT_TRUE(operation->error()->is(FileSystemError::invalidUrl));
    EXPECT_EQ(operation->destinationState(), State::deleted);
    EXPECT_FALSE(std::filesystem::exists(local_ / "b"));
    EXPECT_TRUE(delegate_->announced.empty());
}

TEST_F(SftpFileSystemTest, AnOperationCancelledBeforeItStartsEndsCancelled) {
    std::promise<void> gate;
    server_.tree->failWith = [future = gate.get_future().share()](const std::string& call,
                                                                  const std::string&) -> std::optional<FileError> {
        if (call == "mkdir") future.wait();
        return std::nullopt;
    };
    auto first = fs_->createFolder(remote("/first/"));
    auto second = fs_->createFolder(remote("/second/"));
    second->cancel();
    gate.set_value();
    finish(first);
    finish(second);
    ASSERT_TRUE(second->error());
    EXPECT_TRUE(second->error()->is(SftpError::operationCancelled));
    EXPECT_EQ(second->destinationState(), State::deleted);
    EXPECT_FALSE(server_.tree->exists("/sdcard/second"));
}

TEST_F(SftpFileSystemTest, WholeFileLoadsAreAnsweredOnce) {
    const auto before = sessionsMade();
    auto p = parameters();
    p.poolSize = 2;
    auto connected = SftpFileSystem::connect(p, {server_.connector(), queue_});
    ASSERT_TRUE(connected);
    auto fs = *connected;
    server_.tree->addFile("/sdcard/a.jpg", "picture");
    std::promise<void> gate;
    server_.tree->failWith = [future = gate.get_future().share()](const std::string& call,
                                                                  const std::string& path) -> std::optional<FileError> {
        if (call == "open" && path == "/sdcard/a.jpg") future.wait();
        if (call == "open" && path == "/sdcard/broken") return FileError::sftpStatus(SftpStatus::noSuchFile, "gone");
        return std::nullopt;
    };
    struct Answer {
        std::optional<std::string> data;
        std::optional<FileError> error;
    };
    std::vector<Answer> first, duplicate, broken;
    auto recorder = [&](std::vector<Answer>& into) {
        return [&into, this](std::optional<std::string> data, std::optional<FileError> error) {
            EXPECT_TRUE(queue_->isMainThread());
            into.push_back({std::move(data), std::move(error)});
        };
    };
    fs->loadData(remote("/a.jpg"), recorder(first));
    fs->loadData(remote("/a.jpg"), recorder(duplicate));
    fs->loadData(remote("/broken"), recorder(broken));
    ASSERT_TRUE(queue_->runUntil([&] { return duplicate.size() == 1 && broken.size() == 1; }));
    EXPECT_FALSE(duplicate[0].data);
    EXPECT_FALSE(duplicate[0].error);
    ASSERT_TRUE(broken[0].error);
    EXPECT_TRUE(isNoSuchFile(*broken[0].error));
    gate.set_value();
    ASSERT_TRUE(queue_->runUntil([&] { return first.size() == 1; }));
    EXPECT_EQ(first[0].data, "picture");

    // Cancelled before it starts: answered with neither, and a new load then works.
    std::vector<Answer> cancelled, again;
    std::promise<void> hold;
    server_.tree->failWith = [future = hold.get_future().share()](const std::string& call,
                                                                  const std::string&) -> std::optional<FileError> {
        if (call == "open") future.wait();
        return std::nullopt;
    };
    // Sixteen loads fill the queue, so the seventeenth waits.
    std::vector<Answer> fillers;
    for (int i = 0; i < 16; ++i) {
        server_.tree->addFile("/sdcard/f" + std::to_string(i), "f");
        fs->loadData(remote("/f" + std::to_string(i)), recorder(fillers));
    }
    fs->loadData(remote("/a.jpg"), recorder(cancelled));
    fs->cancelLoad(remote("/a.jpg"));
    hold.set_value();
    ASSERT_TRUE(queue_->runUntil([&] { return cancelled.size() == 1 && fillers.size() == 16; }));
    EXPECT_FALSE(cancelled[0].data);
    EXPECT_FALSE(cancelled[0].error);
    // The entry leaves the map when the operation completes.
    bool loaded = false;
    ASSERT_TRUE(queue_->runUntil([&] {
        if (!again.empty()) return true;
        if (!loaded) {
            fs->loadData(remote("/a.jpg"), recorder(again));
            loaded = true;
        }
        return !again.empty();
    }));
    EXPECT_TRUE(again[0].data || !again[0].error);
    // The pool's logins are done before the server goes.
    EXPECT_TRUE(queue_->runUntil([&] { return sessionsMade() - before == 3; }));
}

}  // namespace
}  // namespace orbilane
