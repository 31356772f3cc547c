// Orbilane Files drawn on the test X server, read back and saved as
// build/screenshots/files-<state>.png for a person to look at: the sftp window with the
// phone's browser, the icon grid with busy, hidden, selected and thumbnail items, a rename in
// progress, the "Could not connect" alert and the loading window. A test fails when a window
// crashes, is not drawn or is nearly empty.

#include "Files/LocalFileSystem.h"
#include "OrbilaneFiles/BrowserContent.h"
#include "OrbilaneFiles/BrowserWindow.h"
#include "OrbilaneFiles/BrowserWindowController.h"
#include "OrbilaneFiles/FilesApp.h"
#include "OrbilaneFiles/IconItemView.h"
#include "ScreenshotSupport.h"
#include "ScriptedFileSystem.h"
#include "TestDirectory.h"
#include "UI/Controllers/LoadingWindowController.h"
#include "UI/QtMainQueue.h"
#include "UiTestSupport.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace orbilane {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void expectDrawn(QWidget& window, const std::string& name, double minimumDetail = 0.02) {
    const QImage image = grabFromServer(window);
    ASSERT_FALSE(image.isNull()) << name << " was never drawn";
    const auto path = saveScreenshot(image, name);
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_GT(detailShare(image), minimumDetail) << path;
}

class OrbilaneFilesScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
        queue_ = std::make_shared<QtMainQueue>();
        MainQueue::setMain(queue_);
    }
    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            changed_.notify_all();
        }
        grid_.reset();
        processQtEvents();
        MainQueue::setMain(nullptr);
    }

    // An icon grid over a folder with a picture, a folder, a hidden file and a file being deleted.
    BrowserWindowController& openGrid() {
        const auto dir = freshTestDirectory("files-shots");
        const auto home = dir / "Pictures";
        fs::create_directories(home / "Holidays");
        QImage picture(640, 400, QImage::Format_RGB32);
        picture.fill(QColor(40, 120, 200));
        for (int y = 150; y < 400; ++y) {
            for (int x = 0; x < 640; ++x) {
                if (y > 150 + (x % 200) / 2) picture.setPixel(x, y, qRgb(60, 160, 90));
            }
        }
        picture.save(QString::fromStdString((home / "beach.png").string()));
        for (const char* name : {"notes.txt", "report.pdf", ".config"}) std::ofstream(home / name) << "text";
        std::ofstream(home / "old draft.txt") << "draft";
        auto defaults = std::make_shared<UserDefaults>(dir / "settings.json");
        defaults->set(BrowserWindowController::showHiddenFilesKey, true);
        defaults->set(BrowserWindowController::sortKeyKey, "name");
        LocalFileSystem::Environment env;
        env.queue = queue_;
        env.home = home;
        env.downloads = dir / "Downloads";
        // Deletions wait until the test ends: their items stay busy.
        env.wait = [this](std::chrono::milliseconds) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return open_; });
        };
        auto fileSystem = std::make_shared<LocalFileSystem>(env);
        BrowserWindowController::Environment environment;
        environment.defaults = defaults;
        environment.queue = queue_;
        grid_ = std::make_unique<BrowserWindowController>(fileSystem, environment);
        grid_->resize(760, 460);
        grid_->show();
        grid_->windowDidLoad();
        EXPECT_TRUE(spinUntil([&] { return !grid_->isLoadingContents() && grid_->arrangedItems()->rowCount() == 6; }));
        const auto thumbnailShown = [&] {
            const auto row = grid_->arrangedRow(Url::fromFilePath(home / "beach.png"));
            const auto cell = row ? grid_->iconItemFor(grid_->arrangedItems()->index(*row, 0)) : nullptr;
            return cell && cell->thumbnail().has_value();
        };
        EXPECT_TRUE(spinUntil(thumbnailShown)) << "no thumbnail for beach.png";
        for (int row = 0; row < grid_->arrangedItems()->rowCount(); ++row) {
            if (grid_->arrangedItem(row)->name() == "old draft.txt") grid_->deleteFiles({grid_->arrangedItem(row)});
        }
        grid_->selectUrls({Url::fromFilePath(home / "Holidays", true)});
        processQtEvents();
        return *grid_;
    }

    std::shared_ptr<QtMainQueue> queue_;
    std::unique_ptr<BrowserWindowController> grid_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST_F(OrbilaneFilesScreenshotTest, SftpWindowShowsThePhonesBrowser) {
    const Url root = *Url::parse("sftp://kai@10.0.0.2:1739/storage/emulated/0/");
    auto fileSystem = std::make_shared<ScriptedFileSystem>(root, "My Phone");
    auto content = androidBrowserContent(std::make_shared<UserDefaults>())(fileSystem);
    BrowserWindow window(QStringLiteral("My Phone"), QSize(FilesApp::browserWidth, FilesApp::browserHeight), nullptr,
                         FilesApp::browserFrameName);
    window.setContent(std::move(content));
    window.placeWindow();
    window.show();
    ASSERT_TRUE(spinUntil([&] { return !fileSystem->loads.empty(); }));
    const int flags = FileItemFlags::isReadable | FileItemFlags::isWritable;
    FileSystem::Items items;
    for (const char* name : {"DCIM", "Download", "Music", "Pictures"}) {
        items.push_back(std::make_shared<FileItem>(root.appendingPathComponent(name, true), name, "folder",
                                                   flags | FileItemFlags::isDirectory, 0, std::nullopt));
    }
    items.push_back(std::make_shared<FileItem>(root.appendingPathComponent("notes.txt", false), "notes.txt",
                                               "text-plain", flags, 1200, std::nullopt));
    fileSystem->loads.front().handler(items, std::int64_t(12) * 1000 * 1000 * 1000);
    processQtEvents();
    EXPECT_EQ(window.windowTitle(), "My Phone");
    // Mostly the white of the grid: a lower bar for detail.
    expectDrawn(window, "files-browser-window", 0.01);
    window.content()->willClose();
}

TEST_F(OrbilaneFilesScreenshotTest, IconGridWithBusyHiddenSelectedAndThumbnailItems) {
    auto& grid = openGrid();
    expectDrawn(grid, "files-grid");
    EXPECT_TRUE(grid.statusText().startsWith("1 of 6 selected"));
}

TEST_F(OrbilaneFilesScreenshotTest, IconGridRenaming) {
    auto& grid = openGrid();
    const auto selected = grid.selectedItems();
    ASSERT_EQ(selected.size(), 1u);
    grid.startEditing(selected.front()->url());
    processQtEvents();
    ASSERT_NE(grid.collectionView()->findChild<QLineEdit*>("renameEditor"), nullptr);
    expectDrawn(grid, "files-grid-renaming");
}

TEST_F(OrbilaneFilesScreenshotTest, CouldNotConnectAlert) {
    showWarningAlert(QStringLiteral("Could not connect"),
                     QStringLiteral("Connecting to My Phone (10.0.0.5:1739) failed: SSH error: Access denied"), nullptr);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<QMessageBox*>(widget); found && found->isVisible()) box = found;
        }
        return box != nullptr;
    }));
    EXPECT_EQ(box->text(), "Could not connect");
    expectDrawn(*box, "files-alert");
    box->close();
    processQtEvents();
}

TEST_F(OrbilaneFilesScreenshotTest, OpeningLoadingWindow) {
    LoadingWindowController loading;
    loading.titleLabel()->setText(QStringLiteral("Opening file beach.png"));
    loading.hintLabel()->setText(QStringLiteral("Cancel opening"));
    loading.showWindow();
    expectDrawn(loading, "files-loading");
    loading.dismissHandler = nullptr;
    loading.dismissController();
}

}  // namespace
}  // namespace orbilane
