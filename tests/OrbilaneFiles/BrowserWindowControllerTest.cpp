// The icon-grid window over the local file system in a temporary folder: settings, sorting,
// history, title, status line and frame names; file operations with their busy items,
// placeholders and alert; rename, new folder, open; paste and drop rules.

#include "Files/LocalFileSystem.h"
#include "OrbilaneFiles/BrowserWindowController.h"
#include "OrbilaneFiles/IconItemView.h"
#include "ScriptedFileSystem.h"
#include "UI/Browser/FilePromiseMimeData.h"
#include "TestDirectory.h"
#include "UI/QtMainQueue.h"
#include "UiTestSupport.h"

#include <QLineEdit>
#include <QMimeData>

#include <gtest/gtest.h>

#include <fstream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

void gridWrite(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class BrowserWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue_ = std::make_shared<QtMainQueue>();
        MainQueue::setMain(queue_);
        dir_ = testing::freshTestDirectory("icon-grid");
        home_ = dir_ / "home";
        fs::create_directories(home_);
        defaults_ = std::make_shared<UserDefaults>(dir_ / "settings.json");
    }
    void TearDown() override {
        window_.reset();
        testing::processQtEvents();
        MainQueue::setMain(nullptr);
    }

    BrowserWindowController& open() {
        LocalFileSystem::Environment env;
        env.queue = queue_;
        env.changeDelay = std::chrono::milliseconds(0);
        env.home = home_;
        env.downloads = dir_ / "downloads";
        fileSystem_ = std::make_shared<LocalFileSystem>(env);
        BrowserWindowController::Environment environment;
        environment.defaults = defaults_;
        environment.queue = queue_;
        environment.alert = [this](const QString& message, const QString& text, std::function<void()>) {
            alerts_.push_back(message + "|" + text);
        };
        environment.openUrl = [this](const Url& url) {
            opened_.push_back(url);
            return true;
        };
        window_ = std::make_unique<BrowserWindowController>(fileSystem_, environment);
        window_->show();
        window_->windowDidLoad();
        settle();
        return *window_;
    }
    // Until the folder has loaded and every operation has been settled.
    void settle() {
        for (int i = 0; i < 100000; ++i) {
            testing::processQtEvents();
            if (!window_->isLoadingContents() && window_->pendingOperations() == 0) break;
        }
        testing::processQtEvents();
        ASSERT_FALSE(window_->isLoadingContents());
        ASSERT_EQ(window_->pendingOperations(), 0u);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (int row = 0; row < window_->arrangedItems()->rowCount(); ++row) out.push_back(window_->arrangedItem(row)->name());
        return out;
    }
    std::shared_ptr<FileItem> item(const std::string& name) const {
        for (int row = 0; row < window_->arrangedItems()->rowCount(); ++row) {
            if (window_->arrangedItem(row)->name() == name) return window_->arrangedItem(row);
        }
        return nullptr;
    }
    Url homeUrl(const std::string& name = {}, bool folder = false) const {
        return name.empty() ? Url::fromFilePath(home_, true) : Url::fromFilePath(home_ / name, folder);
    }
    QMimeData* uriList(const std::vector<Url>& urls) const {
        auto* data = new QMimeData;
        std::string list;
        for (const auto& url : urls) list += url.string() + "\r\n";
        data->setData("text/uri-list", QByteArray::fromStdString(list));
        return data;
    }

    std::shared_ptr<QtMainQueue> queue_;
    fs::path dir_;
    fs::path home_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<LocalFileSystem> fileSystem_;
    std::unique_ptr<BrowserWindowController> window_;
    std::vector<QString> alerts_;
    std::vector<Url> opened_;
};

TEST_F(BrowserWindowControllerTest, FreshSettingsShowFoldersFirstInDeliveredOrder) {
    for (const char* name : {"b.txt", "a.txt", "c.txt"}) gridWrite(home_ / name, "x");
    fs::create_directory(home_ / "z-folder");
    gridWrite(home_ / ".hidden", "x");
    auto& window = open();
    EXPECT_FALSE(window.isHiddenFilesVisible());
    EXPECT_TRUE(window.isFoldersAlwaysFirst());
    EXPECT_EQ(window.iconsSize(), 48);
    EXPECT_EQ(window.sortKey(), SortKey::none);
    EXPECT_TRUE(window.isAscending());
    EXPECT_TRUE(window.isThumbnailsVisible());
    EXPECT_EQ(window.cellSize(), QSize(120, 98));
    // Files keep the order the system listed them in.
    std::vector<std::string> delivered;
    const auto listed = LocalFileSystem::list(homeUrl());
    ASSERT_TRUE(listed);
    for (const auto& entry : *listed) {
        if (!entry->isHidden() && !entry->isDirectory()) delivered.push_back(entry->name());
    }
    auto shown = names();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], "z-folder");
    EXPECT_EQ(std::vector<std::string>(shown.begin() + 1, shown.end()), delivered);
    EXPECT_EQ(window.statusText().left(9), "4 items, ");
    EXPECT_TRUE(window.statusText().endsWith("available"));

    window.toggleHiddenFiles();
    EXPECT_EQ(names().size(), 5u);
    EXPECT_EQ(defaults_->boolean(BrowserWindowController::showHiddenFilesKey), true);
    window.changeIconSize(200);
    EXPECT_EQ(window.cellSize(), QSize(208, 250));
}

TEST_F(BrowserWindowControllerTest, SortingByEveryKey) {
    gridWrite(home_ / "b.png", "12345");
    gridWrite(home_ / "a.txt", "12345");
    gridWrite(home_ / "c.jpg", "1");
    fs::create_directory(home_ / "folder");
    defaults_->set(BrowserWindowController::sortKeyKey, "bogus");
    auto& window = open();
    EXPECT_EQ(window.sortKey(), SortKey::name);
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "a.txt", "b.png", "c.jpg"}));
    window.changeSortOption(BrowserWindowController::tagSize);
    EXPECT_EQ(defaults_->string(BrowserWindowController::sortKeyKey), "size");
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "c.jpg", "a.txt", "b.png"}));
    // Equal sizes stay in name order when descending.
    window.changeSortOption(BrowserWindowController::tagDescending);
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "a.txt", "b.png", "c.jpg"}));
    window.changeSortOption(BrowserWindowController::tagExtension);
    EXPECT_EQ(defaults_->string(BrowserWindowController::sortKeyKey), "extType");
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "a.txt", "b.png", "c.jpg"}));
    window.toggleFoldersAlwaysFirst();
    window.changeSortOption(BrowserWindowController::tagName);
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "c.jpg", "b.png", "a.txt"}));
}

TEST_F(BrowserWindowControllerTest, HistoryTitleAndPathBar) {
    fs::create_directories(home_ / "one" / "two");
    auto& window = open();
    EXPECT_EQ(window.url(), homeUrl());
    EXPECT_EQ(window.windowTitle(), "home");
    EXPECT_FALSE(window.canGoBack());
    window.goTo(homeUrl("one", true), true);
    window.goTo(homeUrl("one", true), true);
    settle();
    EXPECT_EQ(window.backHistory().size(), 2u);
    EXPECT_TRUE(window.canGoBack());
    EXPECT_FALSE(window.canGoForward());
    window.goBack();
    settle();
    EXPECT_TRUE(window.canGoForward());
    window.goForward();
    settle();
    EXPECT_EQ(window.url(), homeUrl("one", true));
    EXPECT_EQ(window.windowTitle(), "one");
    window.selectUrls({homeUrl("one/two", true)});
    const auto path = window.pathTitles();
    ASSERT_GE(path.size(), 3);
    EXPECT_EQ(path.front(), "Computer");
    EXPECT_EQ(path[path.size() - 2], "one");
    EXPECT_EQ(path.back(), "two");
    EXPECT_EQ(window.statusText().left(15), "1 of 1 selected");
    // Not a folder of this file system, or no folder: ignored.
    window.goTo(*Url::parse("sftp://kde@phone/"), true);
    window.goTo(homeUrl("file"), true);
    EXPECT_EQ(window.url(), homeUrl("one", true));
    window.goTo(fileSystem_->rootUrl(), true);
    settle();
    EXPECT_EQ(window.windowTitle(), "Computer");
    const auto before = window.backHistory().size();
    window.goUp();
    EXPECT_EQ(window.backHistory().size(), before);
}

TEST_F(BrowserWindowControllerTest, FrameNamesEncodeTheFileSystemName) {
    EXPECT_EQ(BrowserWindowController::frameName("Phone A"), "org.zentrovia.OrbilaneBrowser.window-Phone%20A");
    EXPECT_EQ(BrowserWindowController::frameName("Phone/B"), "org.zentrovia.OrbilaneBrowser.window-Phone%2FB");
}

TEST_F(BrowserWindowControllerTest, DeletesSkipBusyItemsAndFailuresComeInOneAlert) {
    for (const char* name : {"a", "b", "c"}) gridWrite(home_ / name, "x");
    auto& window = open();
    auto busy = item("b");
    busy->setDynamicFlags(FileItemFlags::isBusy);
    const auto operations = window.deleteFiles({item("a"), busy, item("c")});
    EXPECT_EQ(operations.size(), 2u);
    EXPECT_TRUE(window.isBusyIndicatorRunning() || window.pendingOperations() == 0);
    settle();
    EXPECT_EQ(names(), std::vector<std::string>{"b"});
    EXPECT_TRUE(fs::exists(home_ / "b"));
    EXPECT_TRUE(alerts_.empty());
    EXPECT_FALSE(window.isBusyIndicatorRunning());

    // A failed delete: the item comes back, and one alert names it.
    busy->setDynamicFlags(0);
    fs::remove(home_ / "b");
    window.deleteFiles({item("b")});
    settle();
    ASSERT_EQ(alerts_.size(), 1u);
    const auto description = QString::fromStdString(fileSystem_->description(homeUrl("b")));
    EXPECT_EQ(alerts_[0], "Failed to perform file operations|Failed to delete:\n\t" + description + "\n");
    ASSERT_TRUE(item("b"));
    EXPECT_FALSE(item("b")->isBusy());
}

TEST_F(BrowserWindowControllerTest, CopiesShowPlaceholdersAndAFailedCopyKeepsWhatWasThere) {
    fs::create_directories(home_ / "from");
    gridWrite(home_ / "from" / "new.txt", "new");
    gridWrite(home_ / "from" / "taken.txt", "other");
    gridWrite(home_ / "taken.txt", "mine");
    auto& window = open();
    const auto sources = {FileItem::fromUrl(homeUrl("from/new.txt")), FileItem::fromUrl(homeUrl("from/taken.txt"))};
    window.copyFiles(sources, homeUrl());
    // The new file shows at once, busy.
    ASSERT_TRUE(item("new.txt"));
    EXPECT_TRUE(item("new.txt")->isBusy());
    settle();
    ASSERT_TRUE(item("new.txt"));
    EXPECT_FALSE(item("new.txt")->isBusy());
    // The item that was there stays shown, and its file is untouched.
    ASSERT_TRUE(item("taken.txt"));
    EXPECT_FALSE(item("taken.txt")->isDeleted());
    EXPECT_EQ(window.arrangedItems()->rowCount(), 3);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_TRUE(alerts_[0].contains("Failed to copy:\n\tfrom "));
    std::ifstream in(home_ / "taken.txt");
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "mine");
}

TEST_F(BrowserWindowControllerTest, RenameNewFolderAndOpen) {
    gridWrite(home_ / "b.txt", "x");
    fs::create_directory(home_ / "New Folder");
    defaults_->set(BrowserWindowController::sortKeyKey, "name");
    auto& window = open();
    window.renameFile(item("b.txt"), "a.txt");
    settle();
    EXPECT_EQ(names(), (std::vector<std::string>{"New Folder", "a.txt"}));
    EXPECT_TRUE(fs::exists(home_ / "a.txt"));
    // A dot name hides it while hidden files are not shown.
    window.renameFile(item("a.txt"), ".a.txt");
    settle();
    EXPECT_EQ(names(), std::vector<std::string>{"New Folder"});
    EXPECT_TRUE(alerts_.empty());

    window.createFolder();
    settle();
    EXPECT_TRUE(fs::is_directory(home_ / "New Folder(1)"));
    ASSERT_TRUE(item("New Folder(1)"));
    EXPECT_FALSE(item("New Folder(1)")->isBusy());
    // It is selected and its name is being edited.
    EXPECT_EQ(window.selectedItems().size(), 1u);
    EXPECT_NE(window.collectionView()->findChild<QLineEdit*>("renameEditor"), nullptr);

    gridWrite(home_ / "doc.txt", "doc");
    window.loadContents();
    settle();
    window.openFile(item("doc.txt"));
    settle();
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].lastPathComponent(), "doc.txt");
    EXPECT_EQ(opened_[0].deletingLastPathComponent(), FileSystem::tempDownloadsDirectory());
    fs::remove(opened_[0].filePath());
    // A busy item opens nothing.
    item("doc.txt")->setDynamicFlags(FileItemFlags::isBusy);
    auto refused = window.openFile(item("doc.txt"));
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(BrowserWindowControllerTest, PasteAndDropRules) {
    fs::create_directories(home_ / "folder");
    gridWrite(home_ / "file.txt", "x");
    fs::create_directories(dir_ / "outside");
    gridWrite(dir_ / "outside" / "in.txt", "in");
    auto& window = open();
    const int folderRow = *window.arrangedRow(homeUrl("folder", true));
    const int fileRow = *window.arrangedRow(homeUrl("file.txt"));
    std::unique_ptr<QMimeData> own(uriList({homeUrl("file.txt")}));
    std::unique_ptr<QMimeData> empty(new QMimeData);
    struct Case {
        QMimeData* data;
        std::optional<int> row;
        Qt::KeyboardModifiers modifiers;
        Qt::DropAction expected;
    };
    const Case cases[] = {
        {own.get(), folderRow, Qt::NoModifier, Qt::MoveAction},
        {own.get(), folderRow, Qt::ControlModifier, Qt::CopyAction},
        // Onto a file or the empty area: into the shown folder, where the file already is.
        {own.get(), fileRow, Qt::NoModifier, Qt::IgnoreAction},
        {own.get(), std::nullopt, Qt::NoModifier, Qt::IgnoreAction},
        {empty.get(), folderRow, Qt::NoModifier, Qt::IgnoreAction},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window.validateDrop(c.data, c.row, c.modifiers), c.expected)
            << (c.row ? *c.row : -1) << " " << int(c.modifiers);
    }
    EXPECT_TRUE(window.acceptDrop(own.get(), folderRow, Qt::NoModifier));
    settle();
    EXPECT_TRUE(fs::exists(home_ / "folder" / "file.txt"));
    EXPECT_FALSE(fs::exists(home_ / "file.txt"));

    std::unique_ptr<QMimeData> pasted(uriList({Url::fromFilePath(dir_ / "outside" / "in.txt")}));
    EXPECT_TRUE(window.pasteFileItems(pasted.get()));
    settle();
    EXPECT_TRUE(fs::exists(home_ / "in.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "in.txt"));
    EXPECT_FALSE(window.pasteFileItems(empty.get()));

    // A selection holding a busy item is not put on the clipboard or dragged.
    item("in.txt")->setDynamicFlags(FileItemFlags::isBusy);
    QModelIndexList rows{window.itemModel()->index(0, 0), window.itemModel()->index(1, 0)};
    EXPECT_EQ(window.itemModel()->mimeData(rows), nullptr);

    const auto names = window.namesOfPromisedFiles({item("folder")}, Url::fromFilePath(dir_ / "outside", true));
    EXPECT_EQ(names, std::vector<std::string>{"folder"});
    settle();
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "folder" / "file.txt"));
}

}  // namespace
}  // namespace orbilane

namespace orbilane {
namespace {

TEST(BrowserWindowControllerRemoteTest, ARemoteFileDragsOutAsADownloadMadeWhenAsked) {
    auto queue = std::make_shared<QtMainQueue>();
    MainQueue::setMain(queue);
    const Url root = *Url::parse("sftp://kai@10.0.0.2:1739/storage/");
    auto fileSystem = std::make_shared<testing::ScriptedFileSystem>(root, "Pixel");
    BrowserWindowController::Environment environment;
    environment.defaults = std::make_shared<UserDefaults>();
    environment.queue = queue;
    environment.imageLoader = ImageLoader::create({[](const Url&, ImageLoader::DataHandler) {}, [](const Url&) {}}, queue);
    {
        BrowserWindowController window(fileSystem, environment);
        window.windowDidLoad();
        ASSERT_EQ(fileSystem->loads.size(), 1u);
        const int flags = FileItemFlags::isReadable | FileItemFlags::isWritable;
        auto photo = std::make_shared<FileItem>(root.appendingPathComponent("photo.jpg", false), "photo.jpg", "image-jpeg",
                                                flags, 10, std::nullopt);
        fileSystem->answerLoad(0, {photo});
        testing::processQtEvents();
        std::unique_ptr<QMimeData> data(window.dragData({photo}));
        ASSERT_TRUE(data);
        // The grid reads its own URL without a download.
        EXPECT_EQ(window.validateDrop(data.get(), std::nullopt, Qt::NoModifier), Qt::IgnoreAction);
        EXPECT_TRUE(fileSystem->calls.empty());
        auto* promise = dynamic_cast<FilePromiseMimeData*>(data.get());
        ASSERT_NE(promise, nullptr);
        promise->setWait([&](const std::function<bool()>& answered) {
            ASSERT_EQ(fileSystem->calls.size(), 1u);
            fileSystem->finish(0, std::nullopt, true);
            for (int i = 0; i < 100000 && !answered(); ++i) testing::processQtEvents();
        });
        const auto urls = data->urls();
        ASSERT_EQ(urls.size(), 1);
        EXPECT_TRUE(urls[0].isLocalFile());
        EXPECT_TRUE(urls[0].toLocalFile().endsWith("/photo.jpg"));
        std::filesystem::remove(urls[0].toLocalFile().toStdString());
        // A busy item makes no drag.
        photo->setDynamicFlags(FileItemFlags::isBusy);
        EXPECT_EQ(window.dragData({photo}), nullptr);
    }
    testing::processQtEvents();
    MainQueue::setMain(nullptr);
}

}  // namespace
}  // namespace orbilane
