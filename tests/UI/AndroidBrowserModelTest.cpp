// The browser model over a file system whose listings and operations finish on command, on the
// virtual main queue.

#include "UI/Browser/AndroidBrowserModel.h"

#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "RecordingActivityLog.h"
#include "RecordingUrlOpener.h"
#include "ScriptedFileSystem.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orbilane {
namespace {

using testing::ManualMainQueue;
using testing::RecordingUrlOpener;
using testing::ScriptedFileSystem;
using Items = AndroidBrowserModel::Items;

Url sftpUrl(const std::string& path) { return *Url::parse("sftp://kai@10.0.0.2:1739" + path); }

std::shared_ptr<FileItem> item(const std::string& folder, const std::string& name, bool isDirectory = false,
                               std::int64_t size = 0, std::optional<int> daysAgo = std::nullopt) {
    int flags = FileItemFlags::isReadable | FileItemFlags::isWritable;
    if (isDirectory) flags |= FileItemFlags::isDirectory;
    if (name.starts_with('.')) flags |= FileItemFlags::isHidden;
    std::optional<FileItem::Date> date;
    if (daysAgo) date = FileItem::Date(std::chrono::hours(24 * (20000 - *daysAgo)));
    return std::make_shared<FileItem>(sftpUrl(folder).appendingPathComponent(name, isDirectory), name, "", flags,
                                      size, date);
}

std::vector<std::string> names(const Items& items) {
    std::vector<std::string> result;
    for (const auto& entry : items) result.push_back(entry->name());
    return result;
}

std::vector<std::string> paths(const std::vector<Url>& urls) {
    std::vector<std::string> result;
    for (const auto& url : urls) result.push_back(url.path());
    return result;
}

class BrowserModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = (std::filesystem::temp_directory_path() / "browser-model-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        scratch = dir;
        std::filesystem::create_directories(scratch / "downloads");
        std::filesystem::create_directories(scratch / "temp");
    }
    void TearDown() override {
        model.reset();
        fileSystem.reset();
        queue->runPending();
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }

    AndroidBrowserModel& make(std::vector<Place> places = {}) {
        fileSystem = std::make_shared<ScriptedFileSystem>(sftpUrl("/storage/"), "Pixel", std::move(places));
        AndroidBrowserModel::Environment environment;
        environment.mainQueue = queue;
        environment.opener = opener;
        environment.downloadsFolder = [this] { return scratch / "downloads"; };
        environment.temporaryFolder = [this] { return Url::fromFilePath(scratch / "temp", true); };
        model = std::make_unique<AndroidBrowserModel>(fileSystem, preferences, environment);
        return *model;
    }
    // Answers the latest listing with `items`.
    void answer(Items items) {
        fileSystem->answerLoad(fileSystem->loads.size() - 1, std::move(items));
        queue->runPending();
    }
    // A model showing /storage/ with the given listing.
    AndroidBrowserModel& showing(Items items) {
        make();
        answer(std::move(items));
        return *model;
    }
    void finish(std::size_t call, std::optional<FileError> error = std::nullopt, bool writeFile = false) {
        fileSystem->finish(call, std::move(error), writeFile);
        queue->runPending();
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<UserDefaults> preferences = std::make_shared<UserDefaults>();
    std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
    std::filesystem::path scratch;
    std::shared_ptr<ScriptedFileSystem> fileSystem;
    std::unique_ptr<AndroidBrowserModel> model;
};

using AndroidBrowserModelTest = BrowserModelFixture;

TEST_F(AndroidBrowserModelTest, StartsLoadingTheDefaultPlaceWithDefaultPreferences) {
    auto& m = make();
    EXPECT_EQ(m.viewModeRaw(), "grid");
    EXPECT_EQ(m.sortKeyRaw(), "name");
    EXPECT_FALSE(m.sortDescending());
    EXPECT_FALSE(m.showHidden());
    EXPECT_TRUE(m.isLoading());
    EXPECT_TRUE(m.pathStack().empty());
    ASSERT_EQ(fileSystem->loads.size(), 1u);
    EXPECT_EQ(fileSystem->loads[0].folder, sftpUrl("/storage/"));
    answer({item("/storage/", "a.txt")});
    EXPECT_FALSE(m.isLoading());
    EXPECT_EQ(paths(m.pathStack()), std::vector<std::string>{"/storage/"});
    EXPECT_EQ(names(m.entries()), std::vector<std::string>{"a.txt"});
}

TEST_F(AndroidBrowserModelTest, StoredPreferencesOfTheWrongTypeReadAsAbsentAndUnknownKeysSortByName) {
    preferences->set(AndroidBrowserModel::viewModeKey, 7);
    preferences->set(AndroidBrowserModel::sortKeyKey, "colour");
    preferences->set(AndroidBrowserModel::sortDescendingKey, "yes");
    preferences->set(AndroidBrowserModel::showHiddenKey, true);
    auto& m = make();
    EXPECT_EQ(m.viewModeRaw(), "grid");
    EXPECT_EQ(m.sortKeyRaw(), "colour");
    EXPECT_EQ(m.sortKey(), AndroidBrowserModel::SortKey::name);
    EXPECT_FALSE(m.sortDescending());
    EXPECT_TRUE(m.showHidden());
}

TEST_F(AndroidBrowserModelTest, EveryAssignmentAnnouncesAndWritesBackEvenWithTheSameValue) {
    auto& m = make();
    QSignalSpy sortSpy(&m, &AndroidBrowserModel::sortKeyRawChanged);
    QSignalSpy anySpy(&m, &AndroidBrowserModel::changed);
    // Another window changed the store meanwhile; assigning the same value writes it again.
    preferences->set(AndroidBrowserModel::sortKeyKey, "date");
    m.setSortKeyRaw("name");
    EXPECT_EQ(preferences->string(AndroidBrowserModel::sortKeyKey), "name");
    EXPECT_EQ(sortSpy.count(), 1);
    EXPECT_EQ(anySpy.count(), 1);
    m.setViewModeRaw("list");
    m.setSortDescending(true);
    m.setShowHidden(true);
    EXPECT_EQ(preferences->string(AndroidBrowserModel::viewModeKey), "list");
    EXPECT_EQ(preferences->boolean(AndroidBrowserModel::sortDescendingKey), true);
    EXPECT_EQ(preferences->boolean(AndroidBrowserModel::showHiddenKey), true);
    // A new model starts with them.
    auto& next = make();
    EXPECT_EQ(next.viewModeRaw(), "list");
    EXPECT_TRUE(next.sortDescending());
    EXPECT_TRUE(next.showHidden());
}

TEST_F(AndroidBrowserModelTest, ThePathStackShortensGrowsAndSurvivesAFailedListing) {
    auto& m = showing({});
    m.openDirectory(sftpUrl("/storage/a/"));
    answer({});
    m.openDirectory(sftpUrl("/storage/a/b/"));
    answer({item("/storage/a/b/", "x")});
    EXPECT_EQ(paths(m.pathStack()), (std::vector<std::string>{"/storage/", "/storage/a/", "/storage/a/b/"}));

    // Reloading the current folder keeps the stack.
    m.openDirectory(sftpUrl("/storage/a/b/"));
    EXPECT_TRUE(m.isLoading());
    EXPECT_EQ(names(m.entries()), std::vector<std::string>{"x"});
    answer({});
    EXPECT_EQ(m.pathStack().size(), 3u);

    m.openDirectory(sftpUrl("/storage/a/b/c/"));
    fileSystem->failLoad(fileSystem->loads.size() - 1, FileError::sftp(SftpError::connectionFailed));
    queue->runPending();
    EXPECT_FALSE(m.isLoading());
    EXPECT_EQ(m.pathStack().size(), 3u);
    ASSERT_TRUE(m.statusMessage());
    EXPECT_TRUE(m.statusMessage()->starts_with("Could not load this folder: ")) << *m.statusMessage();

    m.openDirectory(sftpUrl("/storage/"));
    EXPECT_FALSE(m.statusMessage());
    answer({});
    EXPECT_EQ(paths(m.pathStack()), std::vector<std::string>{"/storage/"});
}

TEST_F(AndroidBrowserModelTest, AListingOlderThanTheLatestRequestIsDropped) {
    for (const bool olderAnswersFirst : {true, false}) {
        SCOPED_TRACE(olderAnswersFirst ? "older answers first" : "older answers last");
        auto& m = showing({});
        m.openDirectory(sftpUrl("/storage/a/"));
        m.openDirectory(sftpUrl("/storage/b/"));
        const auto a = fileSystem->loads.size() - 2;
        const auto b = fileSystem->loads.size() - 1;
        if (olderAnswersFirst) {
            fileSystem->answerLoad(a, {item("/storage/a/", "in-a")});
            queue->runPending();
            EXPECT_TRUE(m.isLoading());
        }
        fileSystem->answerLoad(b, {item("/storage/b/", "in-b")});
        queue->runPending();
        if (!olderAnswersFirst) {
            fileSystem->answerLoad(a, {item("/storage/a/", "in-a")});
            queue->runPending();
        }
        EXPECT_FALSE(m.isLoading());
        EXPECT_EQ(paths(m.pathStack()), (std::vector<std::string>{"/storage/", "/storage/b/"}));
        EXPECT_EQ(names(m.entries()), std::vector<std::string>{"in-b"});
    }
}

TEST_F(AndroidBrowserModelTest, OpeningAFolderClearsSearchSelectionAndMessage) {
    auto& m = showing({item("/storage/", "a")});
    m.setSearchQuery("a");
    m.select(*m.entries()[0]);
    m.setStatusMessage("old");
    m.openDirectory(sftpUrl("/storage/"));
    EXPECT_TRUE(m.searchQuery().empty());
    EXPECT_TRUE(m.selection().empty());
    EXPECT_FALSE(m.statusMessage());
}

struct ShownCase {
    const char* name;
    std::string sortKey;
    bool descending;
    bool showHidden;
    std::string query;
    std::vector<std::string> expected;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class ShownEntriesTest : public BrowserModelFixture, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(ShownEntriesTest, FiltersAndSorts) {
    const auto& c = GetParam();
    auto& m = showing({
        item("/storage/", "b.txt", false, 10, 3),
        item("/storage/", "A.txt", false, 5, 1),
        item("/storage/", "undated.bin", false, 20),
        item("/storage/", "FolderB", true, 0, 2),
        item("/storage/", "folderA", true, 0, 5),
        item("/storage/", "FolderC", true, 0, 4),
        item("/storage/", ".hidden", false, 1, 0),
        item("/storage/", "photo.JPG", false, 10, 2),
    });
    m.setSortKeyRaw(c.sortKey);
    m.setSortDescending(c.descending);
    m.setShowHidden(c.showHidden);
    m.setSearchQuery(c.query);
    EXPECT_EQ(names(m.shownEntries()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownEntriesTest,
    ::testing::Values(
        ShownCase{"NameIgnoresCase", "name", false, false, "",
                  {"folderA", "FolderB", "FolderC", "A.txt", "b.txt", "photo.JPG", "undated.bin"}},
        ShownCase{"NameDescending", "name", true, false, "",
                  {"FolderC", "FolderB", "folderA", "undated.bin", "photo.JPG", "b.txt", "A.txt"}},
        ShownCase{"HiddenShown", "name", false, true, "",
                  {"folderA", "FolderB", "FolderC", ".hidden", "A.txt", "b.txt", "photo.JPG", "undated.bin"}},
        // Equal sizes keep the listing's order ascending and its exact reverse descending.
        ShownCase{"Size", "size", false, false, "",
                  {"FolderB", "folderA", "FolderC", "A.txt", "b.txt", "photo.JPG", "undated.bin"}},
        ShownCase{"SizeDescending", "size", true, false, "",
                  {"FolderC", "folderA", "FolderB", "undated.bin", "photo.JPG", "b.txt", "A.txt"}},
        // A file without a date is the oldest.
        ShownCase{"Date", "date", false, false, "",
                  {"folderA", "FolderC", "FolderB", "undated.bin", "b.txt", "photo.JPG", "A.txt"}},
        ShownCase{"DateDescending", "date", true, false, "",
                  {"FolderB", "FolderC", "folderA", "A.txt", "photo.JPG", "b.txt", "undated.bin"}},
        ShownCase{"UnknownKeySortsByName", "colour", false, false, "",
                  {"folderA", "FolderB", "FolderC", "A.txt", "b.txt", "photo.JPG", "undated.bin"}},
        ShownCase{"SearchIgnoresCase", "name", false, false, "jpg", {"photo.JPG"}},
        ShownCase{"SearchFindsFolders", "name", false, false, "FOLDERa", {"folderA"}},
        ShownCase{"SearchIsNotTrimmed", "name", false, false, " txt", {}},
        ShownCase{"SearchDoesNotShowHidden", "name", false, false, "hidden", {}}));

TEST_F(AndroidBrowserModelTest, CrumbsFollowTheCurrentFolderBelowTheDefaultPlace) {
    auto& m = make();
    EXPECT_TRUE(m.crumbs().empty());
    answer({});
    auto crumbs = m.crumbs();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].title, "Root");
    EXPECT_EQ(crumbs[0].url, sftpUrl("/storage/"));
    m.openDirectory(sftpUrl("/storage/DCIM/Camera/"));
    answer({});
    crumbs = m.crumbs();
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[1].title, "DCIM");
    EXPECT_EQ(crumbs[1].url.path(), "/storage/DCIM/");
    EXPECT_EQ(crumbs[2].title, "Camera");
    EXPECT_EQ(crumbs[2].url.path(), "/storage/DCIM/Camera/");
}

TEST_F(AndroidBrowserModelTest, CtrlTogglesAndAPlainClickSelectsOneTargetsFollowTheListing) {
    auto& m = showing({item("/storage/", "c"), item("/storage/", "a"), item("/storage/", "b"), item("/storage/", "d")});
    const auto& e = m.entries();
    m.select(*e[0]);
    m.select(*e[1], true);
    m.select(*e[2], true);
    EXPECT_EQ(m.selection().size(), 3u);
    // On one of the three: the three, in the order shown.
    EXPECT_EQ(names(m.targets(e[0])), (std::vector<std::string>{"a", "b", "c"}));
    // On another item: that one.
    EXPECT_EQ(names(m.targets(e[3])), std::vector<std::string>{"d"});
    // A selected item that the search hides is no target.
    m.setSearchQuery("c");
    EXPECT_EQ(names(m.targets(e[0])), std::vector<std::string>{"c"});
    m.setSearchQuery("");
    // Ctrl on a selected item takes it out.
    m.select(*e[2], true);
    EXPECT_EQ(m.selection().size(), 2u);
    EXPECT_EQ(names(m.targets(e[0])), (std::vector<std::string>{"a", "c"}));
    m.select(*e[3]);
    EXPECT_EQ(m.selection(), std::set<std::string>{e[3]->url().string()});
}

TEST_F(AndroidBrowserModelTest, ASecondTransferTakesTheBarOver) {
    auto& m = showing({item("/storage/", "one.jpg", false, 100), item("/storage/", "two.jpg", false, 100)});
    m.saveToDownloads(*m.entries()[0]);
    ASSERT_TRUE(m.transfer());
    EXPECT_EQ(m.transfer()->label, "Downloading \u201Cone.jpg\u201D\u2026");
    EXPECT_EQ(m.transfer()->total, 0);
    fileSystem->calls[0].operation->reportProgress(10, 100);
    queue->runPending();
    EXPECT_EQ(m.transfer(), (AndroidBrowserModel::TransferStatus{"Downloading \u201Cone.jpg\u201D\u2026", 10, 100}));

    m.saveToDownloads(*m.entries()[1]);
    EXPECT_EQ(m.transferOperation(), fileSystem->calls[1].operation);
    // The first one's progress and end no longer touch the bar.
    fileSystem->calls[0].operation->reportProgress(50, 100);
    finish(0, std::nullopt, true);
    ASSERT_TRUE(m.transfer());
    EXPECT_EQ(m.transfer()->label, "Downloading \u201Ctwo.jpg\u201D\u2026");
    EXPECT_EQ(m.transfer()->transferred, 0);
    finish(1, std::nullopt, true);
    EXPECT_FALSE(m.transfer());
    EXPECT_FALSE(m.transferOperation());
}

TEST_F(AndroidBrowserModelTest, ANameWithASlashIsSavedDirectlyInDownloads) {
    auto& m = showing({item("/storage/", "x")});
    // A missing Downloads folder is made first.
    std::filesystem::remove_all(scratch / "downloads");
    auto weird = std::make_shared<FileItem>(sftpUrl("/storage/a%2Fb"), "a/b", "", FileItemFlags::isReadable, 3,
                                            std::nullopt);
    m.saveToDownloads(*weird);
    ASSERT_EQ(fileSystem->calls.size(), 1u);
    EXPECT_EQ(fileSystem->calls[0].destination->filePath(), scratch / "downloads" / "a_b");
    EXPECT_TRUE(std::filesystem::is_directory(scratch / "downloads"));
    for (const auto& [name, local] : std::vector<std::pair<std::string, std::string>>{
             {"..", "_.."}, {".", "_."}, {"", "_"}, {"a.txt", "a.txt"}, {"/x/", "_x_"}}) {
        EXPECT_EQ(AndroidBrowserModel::localName(name), local) << name;
    }
}

TEST_F(AndroidBrowserModelTest, AFailedSaveReloadsThenShowsTheErrorAndACancelledOneShowsNone) {
    auto& m = showing({item("/storage/", "a.jpg"), item("/storage/", "b.jpg")});
    m.saveToDownloads(*m.entries()[0]);
    const auto loadsBefore = fileSystem->loads.size();
    finish(0, FileError::sftpStatus(4, "Failure"));
    EXPECT_EQ(fileSystem->loads.size(), loadsBefore + 1);
    EXPECT_FALSE(m.transfer());
    ASSERT_TRUE(m.statusMessage());
    EXPECT_NE(m.statusMessage()->find("Failure"), std::string::npos);

    m.saveToDownloads(*m.entries()[1]);
    m.transferOperation()->cancel();
    finish(1, FileError::sftp(SftpError::operationCancelled));
    EXPECT_FALSE(m.statusMessage());
    EXPECT_FALSE(m.transfer());
}

// Every transfer that fails says which file, from which device and why, in the message line, the
// log and the activity list; a cancelled one says nothing.
TEST_F(AndroidBrowserModelTest, AFailedTransferNamesTheFileWhereTheUserLooks) {
    testing::ScopedMainQueue scoped(queue);
    testing::RecordingActivityLog activity;
    testing::LogCapture logs;
    auto& m = showing({item("/storage/", "zero")});
    const auto entry = m.entries()[0];
    const auto error = FileError::fileSystem(FileSystemError::copyFailed, entry->url(),
                                             "stopped, the disk must keep 1024 MiB free");
    struct Case {
        std::string what;
        std::function<void()> start;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"save", [&] { m.saveToDownloads(*entry); }, "Could not save \u201Czero\u201D from Pixel: "},
        {"open", [&] { m.openFile(*entry); }, "Could not open \u201Czero\u201D from Pixel: "},
        {"drag", [&] { m.downloadTemp("zero", entry->url(), [](std::optional<Url>, std::optional<FileError>) {}); },
         "Could not save \u201Czero\u201D from Pixel: "},
        {"upload", [&] { m.upload(Url::fromFilePath("/home/me/zero")); }, "Could not upload \u201Czero\u201D to Pixel: "},
    };
    std::size_t call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        c.start();
        finish(call++, error);
        queue->runPending();
        const auto expected = c.text + error.description();
        EXPECT_EQ(m.statusMessage(), expected);
        ASSERT_FALSE(activity.records().empty());
        EXPECT_EQ(activity.records().back(), std::make_pair(expected, ActivityLog::Kind::warn));
        EXPECT_TRUE(logs.contains("ui", c.text));
    }
    const auto recorded = activity.records().size();
    m.saveToDownloads(*entry);
    m.transferOperation()->cancel();
    finish(call++, FileError::sftp(SftpError::operationCancelled));
    queue->runPending();
    EXPECT_EQ(activity.records().size(), recorded);
    EXPECT_FALSE(m.statusMessage());
}

TEST_F(AndroidBrowserModelTest, PasteAfterCutMovesOnceAndACopiedClipboardStays) {
    auto& m = showing({item("/storage/", "a.txt"), item("/storage/", "Music", true)});
    m.copyToClipboard(m.entries(), true);
    EXPECT_TRUE(m.clipboardIsCut());
    m.openDirectory(sftpUrl("/storage/Music/"));
    answer({});
    m.paste();
    ASSERT_EQ(fileSystem->calls.size(), 2u);
    EXPECT_EQ(fileSystem->calls[0].kind, "move");
    EXPECT_EQ(fileSystem->calls[0].destination->path(), "/storage/Music/a.txt");
    EXPECT_EQ(fileSystem->calls[1].destination->path(), "/storage/Music/Music/");
    EXPECT_TRUE(m.clipboard().empty());
    EXPECT_TRUE(m.clipboardIsCut());
    EXPECT_FALSE(m.transfer());
    m.paste();
    EXPECT_EQ(fileSystem->calls.size(), 2u);

    m.copyToClipboard({m.entries().empty() ? item("/storage/", "a.txt") : m.entries()[0]}, false);
    m.paste();
    m.paste();
    EXPECT_EQ(fileSystem->calls.size(), 4u);
    EXPECT_EQ(fileSystem->calls[3].kind, "copy");
    EXPECT_EQ(m.clipboard().size(), 1u);
}

TEST_F(AndroidBrowserModelTest, RenameAndNewFolderBuildTheirDestinations) {
    auto& m = showing({item("/storage/", "a.txt"), item("/storage/", "Music", true)});
    m.rename(*m.entries()[0], "a.txt");
    m.rename(*m.entries()[0], "");
    m.createFolder("");
    EXPECT_TRUE(fileSystem->calls.empty());
    m.rename(*m.entries()[1], "Songs");
    ASSERT_EQ(fileSystem->calls.size(), 1u);
    EXPECT_EQ(fileSystem->calls[0].kind, "move");
    EXPECT_EQ(fileSystem->calls[0].destination->path(), "/storage/Songs/");
    m.createFolder("New");
    ASSERT_EQ(fileSystem->calls.size(), 2u);
    EXPECT_EQ(fileSystem->calls[1].kind, "createFolder");
    EXPECT_EQ(fileSystem->calls[1].source.path(), "/storage/New/");
    m.remove(*m.entries()[0]);
    EXPECT_EQ(fileSystem->calls[2].kind, "remove");
    // Each finished change reloads the current folder.
    const auto loadsBefore = fileSystem->loads.size();
    finish(2);
    EXPECT_EQ(fileSystem->loads.size(), loadsBefore + 1);
    EXPECT_EQ(fileSystem->loads.back().folder, sftpUrl("/storage/"));
}

TEST_F(AndroidBrowserModelTest, WithoutACurrentFolderUploadPasteAndNewFolderDoNothing) {
    auto& m = make();
    m.copyToClipboard({item("/storage/", "a")}, false);
    m.paste();
    m.createFolder("x");
    m.upload(Url::fromFilePath("/tmp/x.txt"));
    EXPECT_TRUE(fileSystem->calls.empty());
    EXPECT_FALSE(m.transfer());
}

TEST_F(AndroidBrowserModelTest, UploadCopiesIntoTheCurrentFolderWithABar) {
    auto& m = showing({});
    m.upload(Url::fromFilePath("/home/me/notes.txt"));
    m.upload(Url::fromFilePath("/home/me/Photos", true));
    ASSERT_EQ(fileSystem->calls.size(), 2u);
    EXPECT_EQ(fileSystem->calls[0].destination->path(), "/storage/notes.txt");
    EXPECT_EQ(fileSystem->calls[1].destination->path(), "/storage/Photos/");
    ASSERT_TRUE(m.transfer());
    EXPECT_EQ(m.transfer()->label, "Uploading \u201CPhotos\u201D\u2026");
    finish(1);
    EXPECT_FALSE(m.transfer());
}

TEST_F(AndroidBrowserModelTest, OpenFileDownloadsIntoAFreshFolderAndLeavesOtherFilesAlone) {
    auto& m = showing({item("/storage/", "notes.txt", false, 4)});
    // Something already sits where a predictable download would go.
    std::ofstream(scratch / "temp" / "notes.txt") << "keep";
    m.openFile(*m.entries()[0]);
    ASSERT_EQ(fileSystem->calls.size(), 1u);
    const auto destination = fileSystem->calls[0].destination->filePath();
    EXPECT_EQ(destination.filename(), "notes.txt");
    EXPECT_EQ(destination.parent_path().parent_path(), scratch / "temp");
    EXPECT_TRUE(m.transfer());
    const auto loadsBefore = fileSystem->loads.size();
    finish(0, std::nullopt, true);
    EXPECT_FALSE(m.transfer());
    EXPECT_EQ(opener->opened, std::vector<std::string>{Url::fromFilePath(destination).string()});
    EXPECT_EQ(fileSystem->loads.size(), loadsBefore);  // no reload
    std::ifstream kept(scratch / "temp" / "notes.txt");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");

    m.openFile(*m.entries()[0]);
    finish(1, FileError::sftpStatus(2, "No such file"));
    EXPECT_EQ(opener->opened.size(), 1u);
    ASSERT_TRUE(m.statusMessage());
}

TEST_F(AndroidBrowserModelTest, AnOpenedDownloadStillOpensAfterTheModelIsGone) {
    auto& m = showing({item("/storage/", "notes.txt", false, 4)});
    m.openFile(*m.entries()[0]);
    model.reset();
    finish(0, std::nullopt, true);
    EXPECT_EQ(opener->opened.size(), 1u);
}

TEST_F(AndroidBrowserModelTest, DownloadTempAnswersOnceFromTheFinishingThread) {
    auto& m = showing({item("/storage/", "a.jpg", false, 4)});
    struct Answer {
        std::optional<Url> file;
        std::optional<FileError> error;
        std::thread::id thread;
    };
    std::vector<Answer> answers;
    std::mutex mutex;
    auto record = [&](std::optional<Url> file, std::optional<FileError> error) {
        std::lock_guard lock(mutex);
        answers.push_back({std::move(file), std::move(error), std::this_thread::get_id()});
    };
    // A failing copy.
    m.downloadTemp("a.jpg", m.entries()[0]->url(), record);
    EXPECT_TRUE(m.transfer());
    finish(0, FileError::sftpStatus(4, "Failure"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].file);
    EXPECT_TRUE(answers[0].error);
    EXPECT_NE(answers[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(m.transfer());
    ASSERT_TRUE(m.statusMessage());
    EXPECT_NE(m.statusMessage()->find("a.jpg"), std::string::npos);

    // A copy that reports success without a file.
    m.downloadTemp("a.jpg", m.entries()[0]->url(), record);
    finish(1);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1].error);
    EXPECT_TRUE(answers[1].error->is(FileSystemError::loadFailed));

    // A real one.
    m.downloadTemp("a/b.jpg", m.entries()[0]->url(), record);
    finish(2, std::nullopt, true);
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[2].file);
    EXPECT_EQ(answers[2].file->lastPathComponent(), "a_b.jpg");
    EXPECT_TRUE(std::filesystem::exists(answers[2].file->filePath()));
}

TEST_F(AndroidBrowserModelTest, DownloadTempWithoutATemporaryFolderAnswersAtOnce) {
    std::ofstream(scratch / "blocker") << "x";
    fileSystem = std::make_shared<ScriptedFileSystem>(sftpUrl("/storage/"));
    AndroidBrowserModel::Environment environment;
    environment.mainQueue = queue;
    environment.opener = opener;
    environment.temporaryFolder = [this] { return Url::fromFilePath(scratch / "blocker", true); };
    model = std::make_unique<AndroidBrowserModel>(fileSystem, preferences, environment);
    int answers = 0;
    model->downloadTemp("a.jpg", sftpUrl("/storage/a.jpg"), [&](std::optional<Url> file, std::optional<FileError> error) {
        ++answers;
        EXPECT_FALSE(file);
        EXPECT_TRUE(error);
    });
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(fileSystem->calls.empty());
    EXPECT_FALSE(model->transfer());
}

TEST_F(AndroidBrowserModelTest, WillCloseCancelsTheBarsTransferOnly) {
    auto& m = showing({item("/storage/", "a.jpg", false, 4)});
    m.willClose();
    EXPECT_FALSE(m.transfer());
    m.remove(*m.entries()[0]);
    m.saveToDownloads(*m.entries()[0]);
    m.willClose();
    EXPECT_FALSE(m.transfer());
    EXPECT_FALSE(m.transferOperation());
    EXPECT_FALSE(fileSystem->calls[0].operation->isCancelled());
    EXPECT_TRUE(fileSystem->calls[1].operation->isCancelled());
}

TEST_F(AndroidBrowserModelTest, TypeColorsByKind) {
    const std::vector<std::tuple<std::string, bool, QColor>> cases = {
        {"photo.jpg", true, QColor(227, 183, 94)},  {"Photo.JPEG", false, QColor(135, 174, 135)},
        {"clip.mkv", false, QColor(217, 164, 107)}, {"song.opus", false, QColor(169, 139, 192)},
        {"a.pdf", false, QColor(201, 123, 114)},    {"notes.md", false, QColor(132, 148, 192)},
        {"t.csv", false, QColor(123, 170, 165)},    {"deck.odp", false, QColor(208, 154, 130)},
        {"a.tar.gz", false, QColor(165, 139, 124)}, {"app.apk", false, QColor(163, 189, 132)},
        {"README", false, QColor(154, 166, 174)},   {".jpg", false, QColor(154, 166, 174)},
    };
    for (const auto& [name, isDirectory, color] : cases) EXPECT_EQ(typeColor(name, isDirectory), color) << name;
}

}  // namespace
}  // namespace orbilane
