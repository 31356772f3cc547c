// The remote file browser in each of its states, drawn on the test X server, read back and saved
// as build/screenshots/browser-<state>.png for a person to look at. A test fails when the view
// crashes, is not drawn or is nearly empty.

#include "ManualMainQueue.h"
#include "RecordingUrlOpener.h"
#include "ScreenshotSupport.h"
#include "ScriptedFileSystem.h"
#include "UI/Browser/AndroidBrowserView.h"
#include "UiTestSupport.h"

#include <QDialog>
#include <QMenu>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace testing;

enum class BrowserState { grid, list, loading, empty, message, transfer, itemMenu, rename, newFolder, properties,
                          deleteOne, deleteMany };

struct BrowserShot {
    const char* name;
    BrowserState state;
};

void PrintTo(const BrowserShot& c, std::ostream* os) { *os << c.name; }

Url shotUrl(const std::string& path) { return *Url::parse("sftp://kai@10.0.0.2:1739" + path); }

std::shared_ptr<FileItem> shotItem(const std::string& name, bool isDirectory, std::int64_t size, int hoursAgo) {
    int flags = FileItemFlags::isReadable | FileItemFlags::isWritable;
    if (isDirectory) flags |= FileItemFlags::isDirectory;
    const auto date = std::chrono::time_point_cast<FileItem::Date::duration>(FileItem::Date::clock::now() -
                                                                             std::chrono::hours(hoursAgo));
    return std::make_shared<FileItem>(shotUrl("/storage/emulated/0/DCIM/").appendingPathComponent(name, isDirectory),
                                      name, "", flags, size, date);
}

class AndroidBrowserScreenshotTest : public ::testing::TestWithParam<BrowserShot> {
protected:
    void SetUp() override {
        if (!screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
        fileSystem = std::make_shared<ScriptedFileSystem>(shotUrl("/storage/emulated/0/"), "Pixel 8 Pro");
        AndroidBrowserModel::Environment environment;
        environment.mainQueue = queue;
        environment.opener = std::make_shared<RecordingUrlOpener>();
        model = std::make_shared<AndroidBrowserModel>(fileSystem, std::make_shared<UserDefaults>(), environment);
    }
    void TearDown() override {
        view.reset();
        model.reset();
        fileSystem.reset();
        if (queue) queue->runPending();
        processQtEvents();
    }

    void list(AndroidBrowserModel::Items items) {
        fileSystem->answerLoad(fileSystem->loads.size() - 1, std::move(items));
        queue->runPending();
    }
    static AndroidBrowserModel::Items camera() {
        return {shotItem("Camera", true, 0, 3),
                shotItem("Screenshots", true, 0, 30),
                shotItem("IMG_20240611_183012.jpg", false, 3'482'113, 2),
                shotItem("VID_20240611_183500.mp4", false, 48'201'554, 26),
                shotItem("Holiday notes with a name long enough to need two lines or more.txt", false, 2'311, 400),
                shotItem("boarding-pass.pdf", false, 182'004, 72),
                shotItem("archive.zip", false, 12'004'000, 900),
                shotItem("Ringtone.ogg", false, 402'220, 2000),
                shotItem("budget.ods", false, 22'001, 5),
                shotItem("app-release.apk", false, 8'300'112, 50),
                shotItem("README", false, 0, 1)};
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ScriptedFileSystem> fileSystem;
    std::shared_ptr<AndroidBrowserModel> model;
    std::unique_ptr<AndroidBrowserView> view;
};

TEST_P(AndroidBrowserScreenshotTest, IsDrawn) {
    const auto state = GetParam().state;
    view = std::make_unique<AndroidBrowserView>(model, [] {});
    view->resize(820, 520);
    if (state != BrowserState::loading) {
        list({});
        model->openDirectory(shotUrl("/storage/emulated/0/DCIM/"));
        list(state == BrowserState::empty ? AndroidBrowserModel::Items{} : camera());
    }
    if (state == BrowserState::list) model->setViewModeRaw("list");
    if (state == BrowserState::message) {
        model->setStatusMessage("Could not load this folder: 'DCIM/Private' (Pixel 8 Pro): permission denied");
    }
    if (state == BrowserState::grid || state == BrowserState::itemMenu || state == BrowserState::deleteMany) {
        for (const char* name : {"IMG_20240611_183012.jpg", "VID_20240611_183500.mp4", "boarding-pass.pdf"}) {
            for (const auto& item : model->entries()) {
                if (item->name() == name) model->select(*item, true);
            }
        }
    }
    if (state == BrowserState::transfer) {
        model->setViewModeRaw("list");
        model->saveToDownloads(*model->entries()[3]);
        fileSystem->calls[0].operation->reportProgress(19'500'000, 48'201'554);
        queue->runPending();
    }
    view->show();
    processQtEvents();
    QWidget* shown = view.get();
    std::unique_ptr<QMenu> menu;
    const auto item = [&](const std::string& name) {
        for (const auto& entry : model->entries()) {
            if (entry->name() == name) return entry;
        }
        return std::shared_ptr<FileItem>();
    };
    switch (state) {
        case BrowserState::itemMenu:
            menu.reset(view->entryMenu(item("VID_20240611_183500.mp4")));
            menu->popup(view->mapToGlobal(QPoint(200, 160)));
            shown = menu.get();
            break;
        case BrowserState::rename: view->showRename(item("IMG_20240611_183012.jpg")); break;
        case BrowserState::newFolder: view->showNewFolder(); break;
        case BrowserState::properties: view->showProperties(item("VID_20240611_183500.mp4")); break;
        case BrowserState::deleteOne: view->confirmDelete(item("archive.zip")); break;
        case BrowserState::deleteMany: view->confirmDelete(model->targets(item("boarding-pass.pdf"))); break;
        default: break;
    }
    processQtEvents();
    if (view->openSheet()) shown = view->openSheet();
    const QImage image = grabFromServer(*shown);
    ASSERT_FALSE(image.isNull()) << "the window was never drawn";
    const auto path = saveScreenshot(image, std::string("browser-") + GetParam().name);
    std::printf("screenshot: %s\n", path.c_str());
    if (shown == view.get()) {
        EXPECT_GE(image.width(), 640);
        EXPECT_GE(image.height(), 420);
    }
    EXPECT_GT(detailShare(image), 0.005) << path;
    if (menu) menu->close();
}

INSTANTIATE_TEST_SUITE_P(
    States, AndroidBrowserScreenshotTest,
    ::testing::Values(BrowserShot{"grid", BrowserState::grid}, BrowserShot{"list", BrowserState::list},
                      BrowserShot{"loading", BrowserState::loading}, BrowserShot{"empty", BrowserState::empty},
                      BrowserShot{"message", BrowserState::message}, BrowserShot{"transfer", BrowserState::transfer},
                      BrowserShot{"item-menu", BrowserState::itemMenu}, BrowserShot{"rename", BrowserState::rename},
                      BrowserShot{"new-folder", BrowserState::newFolder},
                      BrowserShot{"properties", BrowserState::properties},
                      BrowserShot{"delete-one", BrowserState::deleteOne},
                      BrowserShot{"delete-many", BrowserState::deleteMany}),
    [](const auto& info) { return testNameOf(info.param.name); });

}  // namespace
}  // namespace orbilane
