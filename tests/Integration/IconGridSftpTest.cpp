// The icon-grid browser over the test sshd, as a person would use it: the folder lists with a
// thumbnail for the picture, and a copy, a rename and a delete change the server's files and
// the grid.

#include "Files/SftpFileSystem.h"
#include "OrbilaneFiles/BrowserWindowController.h"
#include "OrbilaneFiles/IconItem.h"
#include "TestDirectory.h"
#include "TestSshd.h"
#include "UI/QtMainQueue.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

// Runs Qt's loop until `done`, for at most 30 s of waiting on the server.
bool gridSpin(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class IconGridSftpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QCoreApplication::instance()) return;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "integration_tests";
        static char* argv[] = {name, nullptr};
        // Kept to the end of the process: destroyed among the other statics at exit, it crashes.
        new QApplication(argc, argv);
    }
    void SetUp() override {
        auto sshd = testing::TestSshd::require();
        if (!sshd) return;
        sshd_ = *sshd;
        queue_ = std::make_shared<QtMainQueue>();
        MainQueue::setMain(queue_);
        remote_ = sshd_.folder("IconGrid");
        QImage picture(400, 300, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "png");
        sshd_.writeFile(remote_ / "photo.png", png.toStdString());
        sshd_.writeFile(remote_ / "notes.txt", "notes");
        sshd_.makeFolder(remote_ / "Archive");
        local_ = testing::freshTestDirectory("icon-grid-sftp");
    }
    void TearDown() override {
        window_.reset();
        fileSystem_.reset();
        QCoreApplication::processEvents();
        MainQueue::setMain(nullptr);
    }

    std::shared_ptr<FileItem> shown(const std::string& name) const {
        for (int row = 0; row < window_->arrangedItems()->rowCount(); ++row) {
            if (window_->arrangedItem(row)->name() == name) return window_->arrangedItem(row);
        }
        return nullptr;
    }
    bool settled() const { return !window_->isLoadingContents() && window_->pendingOperations() == 0; }

    testing::TestSshd sshd_;
    std::shared_ptr<QtMainQueue> queue_;
    fs::path remote_;
    fs::path local_;
    std::shared_ptr<SftpFileSystem> fileSystem_;
    std::unique_ptr<BrowserWindowController> window_;
};

TEST_F(IconGridSftpTest, CopiesRenamesAndDeletesWithThumbnailsShown) {
    if (HasFailure()) return;
    SftpFileSystem::Parameters parameters;
    parameters.name = "My Phone";
    parameters.host = "127.0.0.1";
    parameters.port = sshd_.port;
    parameters.user = sshd_.user;
    parameters.password = sshd_.password;
    parameters.path = remote_.string();
    parameters.knownHostsPath = (local_ / "known_hosts").string();
    parameters.poolSize = 2;
    auto connected = SftpFileSystem::connect(parameters, {nullptr, queue_});
    ASSERT_TRUE(connected) << connected.error().description();
    fileSystem_ = *connected;
    BrowserWindowController::Environment environment;
    environment.defaults = std::make_shared<UserDefaults>(local_ / "settings.json");
    environment.queue = queue_;
    std::vector<QString> alerts;
    environment.alert = [&](const QString& message, const QString& text, std::function<void()>) {
        alerts.push_back(message + ": " + text);
    };
    window_ = std::make_unique<BrowserWindowController>(fileSystem_, environment);
    window_->resize(800, 500);
    window_->show();
    window_->windowDidLoad();
    ASSERT_TRUE(gridSpin([&] { return settled() && window_->arrangedItems()->rowCount() == 3; }));
    EXPECT_EQ(window_->windowTitle(), "My Phone");
    ASSERT_TRUE(gridSpin([&] {
        const auto row = shown("photo.png") ? window_->arrangedRow(shown("photo.png")->url()) : std::nullopt;
        const auto cell = row ? window_->iconItemFor(window_->arrangedItems()->index(*row, 0)) : nullptr;
        return cell && cell->thumbnail().has_value();
    })) << "no thumbnail for photo.png";

    window_->copyFiles({shown("notes.txt")}, shown("Archive")->url());
    ASSERT_TRUE(gridSpin([&] { return settled(); }));
    EXPECT_TRUE(fs::exists(remote_ / "Archive" / "notes.txt"));

    window_->renameFile(shown("photo.png"), "holiday.png");
    ASSERT_TRUE(gridSpin([&] { return settled() && shown("holiday.png") != nullptr; }));
    EXPECT_TRUE(fs::exists(remote_ / "holiday.png"));
    EXPECT_FALSE(shown("photo.png"));

    window_->deleteFiles({shown("notes.txt")});
    ASSERT_TRUE(gridSpin([&] { return settled() && !shown("notes.txt"); }));
    EXPECT_FALSE(fs::exists(remote_ / "notes.txt"));
    EXPECT_TRUE(alerts.empty()) << (alerts.empty() ? "" : alerts.front().toStdString());
}

}  // namespace
}  // namespace orbilane
