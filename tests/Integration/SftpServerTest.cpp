// The SFTP file system against OpenSSH's sshd and sftp-server: logging in, the host-key rule,
// listing, free names, recursive delete, transfers with progress and cancellation, and the
// cases where an unclear answer must not overwrite anything.

#include "Files/LibsshSession.h"
#include "Files/SftpFileSystem.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "SimulatedDisk.h"
#include "TestDirectory.h"
#include "TestSshd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace orbilane {
namespace {

using testing::ManualMainQueue;
using testing::TestSshd;

std::string readLocal(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
    return data;
}

class SftpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto sshd = TestSshd::require();
        if (!sshd) return;
        sshd_ = *sshd;
        dir_ = testing::freshTestDirectory("sftp-server");
        knownHosts_ = dir_ / "known_hosts";
        remoteDir_ = sshd_.folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    SftpFileSystem::Parameters parameters() const {
        SftpFileSystem::Parameters p;
        p.name = "Phone";
        p.host = "127.0.0.1";
        p.port = sshd_.port;
        p.user = sshd_.user;
        p.password = sshd_.password;
        p.path = remoteDir_.string();
        p.knownHostsPath = knownHosts_.string();
        p.poolSize = 1;
        return p;
    }

    std::shared_ptr<SftpFileSystem> connect() {
        auto fs = SftpFileSystem::connect(parameters(), {nullptr, queue_});
        EXPECT_TRUE(fs) << fs.error().description();
        return fs ? *fs : nullptr;
    }

    Url remote(const std::string& relative) const {
        return *Url::parse(parameters().path.empty() ? "" : "sftp://" + sshd_.user + "@127.0.0.1:" +
                                                                  std::to_string(sshd_.port) + remoteDir_.string() +
                                                                  "/" + relative);
    }

    std::shared_ptr<FileOperation> finish(std::shared_ptr<FileOperation> operation) {
        operation->waitUntilFinished();
        queue_->runPending();
        return operation;
    }

    FileSystem::Items list(SftpFileSystem& fs, const Url& folder) {
        bool answered = false;
        FileSystem::Items items;
        fs.load(folder, [&](const Result<FileSystem::Items, FileError>& result, std::optional<std::int64_t>) {
            answered = true;
            EXPECT_TRUE(result) << result.error().description();
            if (result) items = *result;
        });
        EXPECT_TRUE(queue_->runUntil([&] { return answered; }, std::chrono::seconds(30)));
        return items;
    }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    TestSshd sshd_;
    std::filesystem::path dir_;
    std::filesystem::path knownHosts_;
    std::filesystem::path remoteDir_;
};

TEST_F(SftpServerTest, ListsTheFolderAndRemembersTheHostKey) {
    if (HasFailure()) return;
    sshd_.writeFile(remoteDir_ / "b", "bb");
    sshd_.writeFile(remoteDir_ / "A", "a");
    sshd_.writeFile(remoteDir_ / ".hidden", "");
    sshd_.makeFolder(remoteDir_ / "Zeta");
    sshd_.makeFolder(remoteDir_ / "dir");
    ::mkfifo((remoteDir_ / "pipe").c_str(), 0644);
    auto fs = connect();
    ASSERT_TRUE(fs);
    auto items = list(*fs, fs->rootUrl());
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item->name());
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "Zeta", ".hidden", "A", "b", "pipe"}));
    EXPECT_TRUE(items[0]->isDirectory());
    EXPECT_TRUE(items[0]->url().hasDirectoryPath());
    EXPECT_FALSE(items.back()->isDirectory());
    EXPECT_EQ(items[4]->fileSize(), 2);
    EXPECT_TRUE(items[4]->modate());

    // Remembered once, for that host and port, in a file only we can read.
    const auto known = readLocal(knownHosts_);
    EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(sshd_.port)), std::string::npos);
    EXPECT_EQ(std::filesystem::status(knownHosts_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    fs.reset();
    EXPECT_TRUE(connect());
    EXPECT_EQ(readLocal(knownHosts_), known);
}

TEST_F(SftpServerTest, RefusesAServerWhoseKeyChangedOrAnUnreadableKeyFile) {
    if (HasFailure()) return;
    std::string otherKey = readLocal(sshd_.otherHostKey);
    const std::string changed = "[127.0.0.1]:" + std::to_string(sshd_.port) + " " + otherKey;
    std::ofstream(knownHosts_) << changed;
    ::chmod(knownHosts_.c_str(), 0600);
    auto refused = SftpFileSystem::connect(parameters(), {nullptr, queue_});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description().find("differs"), std::string::npos) << refused.error().description();
    EXPECT_EQ(readLocal(knownHosts_), changed);

    const std::string damaged = "[127.0.0.1]:" + std::to_string(sshd_.port) + " ssh-ed25519 @@@not-base64@@@\n";
    std::ofstream(knownHosts_, std::ios::trunc) << damaged;
    auto unreadable = SftpFileSystem::connect(parameters(), {nullptr, queue_});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(readLocal(knownHosts_), damaged);
}

TEST_F(SftpServerTest, AWrongPasswordFailsWithoutNamingIt) {
    if (HasFailure()) return;
    auto p = parameters();
    p.password = "not-the-password-x9";
    auto refused = SftpFileSystem::connect(p, {nullptr, queue_});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description().find("not-the-password-x9"), std::string::npos);
}

TEST_F(SftpServerTest, FreeNamesAndRecursiveDelete) {
    if (HasFailure()) return;
    sshd_.writeFile(remoteDir_ / "photo.jpg", "jpeg");
    sshd_.makeFolder(remoteDir_ / "Photos");
    sshd_.writeFile(remoteDir_ / "tree" / "a", "a");
    sshd_.writeFile(remoteDir_ / "tree" / "sub" / "b", "b");
    sshd_.writeFile(remoteDir_ / "tree" / "sub" / ".c", "c");
    auto fs = connect();
    ASSERT_TRUE(fs);
    auto copied = finish(fs->copy(remote("photo.jpg"), remote("photo.jpg")));
    ASSERT_FALSE(copied->error()) << copied->error()->description();
    EXPECT_EQ(copied->destination()->lastPathComponent(), "photo(1).jpg");
    EXPECT_EQ(readLocal(remoteDir_ / "photo(1).jpg"), "jpeg");
    auto folder = finish(fs->createFolder(remote("Photos/")));
    EXPECT_EQ(folder->destination()->lastPathComponent(), "Photos(1)");
    EXPECT_TRUE(std::filesystem::is_directory(remoteDir_ / "Photos(1)"));
    auto renamed = finish(fs->move(remote("photo(1).jpg"), remote("photo.jpg")));
    EXPECT_EQ(renamed->destination()->lastPathComponent(), "photo(2).jpg");
    auto removed = finish(fs->remove(remote("tree/")));
    ASSERT_FALSE(removed->error()) << removed->error()->description();
    EXPECT_FALSE(std::filesystem::exists(remoteDir_ / "tree"));
    EXPECT_TRUE(std::filesystem::exists(remoteDir_ / "photo.jpg"));
}

TEST_F(SftpServerTest, DownloadsWithProgressAndUploadsInBlocks) {
    if (HasFailure()) return;
    const auto data = pattern(1048577);
    sshd_.writeFile(remoteDir_ / "big.bin", data);
    auto fs = connect();
    ASSERT_TRUE(fs);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    auto download = fs->copy(remote("big.bin"), Url::fromFilePath(dir_ / "big.bin"));
    download->setProgressHandler([&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    finish(download);
    ASSERT_FALSE(download->error()) << download->error()->description();
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {0, 1048577}, {524288, 1048577}, {1048576, 1048577}, {1048577, 1048577}};
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(readLocal(dir_ / "big.bin"), data);

    // Up again beside the original, in writes the server takes, and copied on the server.
    auto upload = finish(fs->copy(Url::fromFilePath(dir_ / "big.bin"), remote("big.bin")));
    ASSERT_FALSE(upload->error()) << upload->error()->description();
    EXPECT_EQ(upload->destination()->lastPathComponent(), "big(1).bin");
    EXPECT_EQ(readLocal(remoteDir_ / "big(1).bin"), data);
    auto onServer = finish(fs->copy(remote("big.bin"), remote("big.bin")));
    ASSERT_FALSE(onServer->error()) << onServer->error()->description();
    EXPECT_EQ(readLocal(remoteDir_ / "big(2).bin"), data);

    // A folder with a hidden file, both ways.
    std::filesystem::create_directories(dir_ / "up" / "inner");
    std::ofstream(dir_ / "up" / ".hidden") << "h";
    std::ofstream(dir_ / "up" / "inner" / "x") << "x";
    auto folderUp = finish(fs->copy(Url::fromFilePath(dir_ / "up", true), remote("up/")));
    ASSERT_FALSE(folderUp->error()) << folderUp->error()->description();
    EXPECT_EQ(readLocal(remoteDir_ / "up" / ".hidden"), "h");
    EXPECT_EQ(readLocal(remoteDir_ / "up" / "inner" / "x"), "x");
    bool progressed = false;
    auto folderDown = fs->copy(remote("up/"), Url::fromFilePath(dir_ / "down", true));
    folderDown->setProgressHandler([&](std::int64_t, std::int64_t) { progressed = true; });
    finish(folderDown);
    ASSERT_FALSE(folderDown->error()) << folderDown->error()->description();
    EXPECT_FALSE(progressed);
    EXPECT_EQ(readLocal(dir_ / "down" / "inner" / "x"), "x");
}

TEST_F(SftpServerTest, AWriteRefusedWhileOthersAreInFlightFailsAndLeavesTheSessionUsable) {
    if (HasFailure()) return;
    auto session = LibsshSession::connect(sshd_.endpoint(knownHosts_));
    ASSERT_TRUE(session) << session.error().description();
    // More than the writes kept in flight, so some are answered while others are still sent.
    const auto data = pattern(3 * LibsshSession::writesInFlight * LibsshSession::writeRequestSize + 5);
    const auto path = (remoteDir_ / "refused.bin").string();
    auto file = (*session)->createExclusive(path);
    ASSERT_TRUE(file) << file.error().description();
    ASSERT_TRUE((*file)->write(0, data));
    // Another request meanwhile is answered, and the writes go on after it.
    EXPECT_TRUE((*session)->stat(path));
    // No file reaches this offset: the server refuses that write, among others still unanswered.
    (void)(*file)->write(std::uint64_t{1} << 63, "x");
    (void)(*file)->write(data.size(), "tail");
    auto finished = (*file)->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().domain, FileError::Domain::sftpStatus);
    EXPECT_NE(finished.error().code, 0);
    EXPECT_FALSE((*file)->write(0, "again"));
    file->reset();
    EXPECT_EQ(readLocal(remoteDir_ / "refused.bin").substr(0, data.size()), data);

    // The session still answers in step: a listing, and a whole new file.
    auto listed = (*session)->list(remoteDir_.string());
    ASSERT_TRUE(listed) << listed.error().description();
    auto next = (*session)->createExclusive((remoteDir_ / "next.bin").string());
    ASSERT_TRUE(next) << next.error().description();
    EXPECT_TRUE((*next)->write(0, data));
    EXPECT_TRUE((*next)->finish());
    next->reset();
    EXPECT_EQ(readLocal(remoteDir_ / "next.bin"), data);
    EXPECT_TRUE((*session)->isActive());
}

TEST_F(SftpServerTest, CancellingADownloadRemovesThePartialFile) {
    if (HasFailure()) return;
    sshd_.writeFile(remoteDir_ / "big.bin", pattern(4 * 1048576));
    auto fs = connect();
    ASSERT_TRUE(fs);
    auto download = fs->copy(remote("big.bin"), Url::fromFilePath(dir_ / "big.bin"));
    std::weak_ptr<FileOperation> weak = download;
    download->setProgressHandler([weak](std::int64_t done, std::int64_t) {
        auto operation = weak.lock();
        if (done > 0 && operation) operation->cancel();
    });
    finish(download);
    ASSERT_TRUE(download->error());
    EXPECT_TRUE(download->error()->is(SftpError::operationCancelled));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "big.bin"));
    // The session is still good for the next one.
    auto again = finish(fs->copy(remote("big.bin"), Url::fromFilePath(dir_ / "again.bin")));
    EXPECT_FALSE(again->error());
}

// A file whose reads never end (a link to /dev/zero, size 0 in the listing) stops before the
// disk keeps less than its reserve: the copy fails naming the file, the log says so, and the
// partial file goes. The disk is simulated (10 GiB, so the reserve is 1 GiB, and 40 MiB more
// free); without the stop the test gives up at 128 MiB.
TEST_F(SftpServerTest, AnEndlessFileStopsBeforeTheDiskRunsShort) {
    if (HasFailure()) return;
    constexpr std::uint64_t MiB = 1 << 20;
    std::filesystem::create_symlink("/dev/zero", remoteDir_ / "zero");
    sshd_.own(remoteDir_ / "zero");
    const auto downloads = dir_ / "downloads";
    std::filesystem::create_directories(downloads);
    const std::uint64_t size = std::uint64_t{10} << 30;
    const auto reserve = SftpFileSystem::reserveFor(size);
    EXPECT_EQ(reserve, std::uint64_t{1} << 30);
    testing::SimulatedDisk disk(downloads, size, reserve + 40 * MiB);
    auto p = parameters();
    p.room = disk.room();
    auto fs = SftpFileSystem::connect(p, {nullptr, queue_});
    ASSERT_TRUE(fs) << fs.error().description();
    testing::LogCapture logs;
    auto download = (*fs)->copy(remote("zero"), Url::fromFilePath(downloads / "zero"));
    std::weak_ptr<FileOperation> weak = download;
    download->setProgressHandler([weak, &disk](std::int64_t done, std::int64_t total) {
        EXPECT_EQ(total, 0);
        (void)disk.available();
        auto operation = weak.lock();
        if (done > static_cast<std::int64_t>(128 * MiB) && operation) operation->cancel();
    });
    finish(download);
    ASSERT_TRUE(download->error());
    const auto error = *download->error();
    EXPECT_TRUE(error.is(FileSystemError::copyFailed)) << error.description();
    EXPECT_EQ(error.reason, "stopped, the disk must keep 1024 MiB free");
    EXPECT_NE(error.description().find(remoteDir_.string() + "/zero"), std::string::npos) << error.description();
    EXPECT_TRUE(logs.contains("filesystem", "Download of " + remote("zero").string() + " stopped"));
    // Never under the reserve, and stopped only when the next bytes between two looks would be.
    EXPECT_GE(disk.lowest(), reserve);
    EXPECT_LT(disk.lowest(), reserve + SftpFileSystem::roomCheckInterval);
    EXPECT_TRUE(std::filesystem::is_empty(downloads));
}

// The longest name the disk takes (255 bytes) is saved under that very name: the partial file's
// name is shortened, not the name's ".part" suffix passed to the disk.
TEST_F(SftpServerTest, AFileWithTheLongestNameIsSaved) {
    if (HasFailure()) return;
    const std::string name = std::string(251, 'L') + ".txt";
    const auto data = pattern(3 * 524288 + 11);
    sshd_.writeFile(remoteDir_ / name, data);
    const auto downloads = dir_ / "downloads";
    std::filesystem::create_directories(downloads);
    auto fs = connect();
    ASSERT_TRUE(fs);
    auto download = finish(fs->copy(remote(name), Url::fromFilePath(downloads / name)));
    ASSERT_FALSE(download->error()) << download->error()->description();
    EXPECT_EQ(download->destination()->lastPathComponent(), name);
    EXPECT_EQ(readLocal(downloads / name), data);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{name});
}

TEST_F(SftpServerTest, AnUnclearProbeNeverOverwrites) {
    if (HasFailure()) return;
    sshd_.writeFile(remoteDir_ / "a.txt", "new");
    sshd_.writeFile(remoteDir_ / "locked" / "a.txt", "old");
    ::chmod((remoteDir_ / "locked").c_str(), 0);
    auto fs = connect();
    ASSERT_TRUE(fs);
    auto copy = finish(fs->copy(remote("a.txt"), remote("locked/a.txt")));
    ::chmod((remoteDir_ / "locked").c_str(), 0755);
    ASSERT_TRUE(copy->error());
    EXPECT_EQ(copy->error()->domain, FileError::Domain::sftpStatus);
    EXPECT_EQ(copy->error()->code, SftpStatus::permissionDenied);
    EXPECT_EQ(readLocal(remoteDir_ / "locked" / "a.txt"), "old");
}

TEST_F(SftpServerTest, WholeFileLoadsUseThePool) {
    if (HasFailure()) return;
    sshd_.writeFile(remoteDir_ / "thumb.jpg", pattern(70000));
    auto fs = connect();
    ASSERT_TRUE(fs);
    std::optional<std::string> data;
    bool answered = false;
    fs->loadData(remote("thumb.jpg"), [&](std::optional<std::string> bytes, std::optional<FileError> error) {
        answered = true;
        EXPECT_FALSE(error);
        data = std::move(bytes);
    });
    ASSERT_TRUE(queue_->runUntil([&] { return answered; }, std::chrono::seconds(30)));
    EXPECT_EQ(data, pattern(70000));
}

}  // namespace
}  // namespace orbilane
