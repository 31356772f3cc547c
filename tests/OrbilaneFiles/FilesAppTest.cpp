// Orbilane Files' windows and quitting: a window per accepted URL, none for a refused one, the
// "Could not connect" alert, and when the program quits.

#include "OrbilaneFiles/BrowserContent.h"
#include "OrbilaneFiles/BrowserWindow.h"
#include "OrbilaneFiles/FilesApp.h"
#include "LogCapture.h"
#include "StubFileSystem.h"
#include "TestDirectory.h"
#include "UI/QtMainQueue.h"
#include "UiTestSupport.h"

#include <QLabel>
#include <QMenuBar>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace orbilane {
namespace {

// A login that waits until the test lets it finish, then succeeds or fails.
class GatedLogins {
public:
    FilesApp::Connector connector() {
        return [this](SftpFileSystem::Parameters p) -> Result<std::shared_ptr<FileSystem>, FileError> {
            std::unique_lock lock(mutex_);
            seen_.push_back(p);
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_ > 0; });
            --released_;
            if (p.password != "right") return unexpected(FileError::ssh(1, "Authentication failed"));
            return std::shared_ptr<FileSystem>(std::make_shared<testing::StubFileSystem>(
                p.name, *Url::parse("sftp://" + p.user + "@" + p.host + p.path + "/")));
        };
    }
    void release(int count = 1) {
        std::lock_guard lock(mutex_);
        released_ += count;
        changed_.notify_all();
    }
    std::vector<SftpFileSystem::Parameters> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    ~GatedLogins() { release(1000); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int released_ = 0;
    std::vector<SftpFileSystem::Parameters> seen_;
};

class RecordingContent final : public BrowserContent {
public:
    explicit RecordingContent(std::shared_ptr<int> closes) : label_(new QLabel("content")), closes_(closes) {}
    QWidget* widget() override { return label_; }
    void willClose() override { ++*closes_; }

private:
    QLabel* label_;
    std::shared_ptr<int> closes_;
};

struct ShownAlert {
    QString message;
    QString informative;
    std::function<void()> dismiss;
};

class FilesAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainQueue::setMain(std::make_shared<QtMainQueue>());
        dir_ = testing::freshTestDirectory("files-app");
        defaults_ = std::make_shared<UserDefaults>(dir_ / "files.json");
        FilesApp::Environment env;
        env.connect = logins_.connector();
        env.content = [closes = closes_](std::shared_ptr<FileSystem>) {
            return std::make_unique<RecordingContent>(closes);
        };
        env.defaults = defaults_;
        env.alert = [this](const QString& m, const QString& i, std::function<void()> d) {
            alerts_.push_back({m, i, std::move(d)});
        };
        env.quit = [this] { ++quits_; };
        app_ = std::make_unique<FilesApp>(std::move(env));
    }
    void TearDown() override {
        logins_.release(1000);
        app_.reset();
        testing::processQtEvents();
        MainQueue::setMain(nullptr);
    }

    // Runs Qt's loop until `done`; the logins run on threads of their own.
    void runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 200000 && !done(); ++i) testing::processQtEvents();
        ASSERT_TRUE(done());
    }
    void waitForLogins(std::size_t count) {
        runUntil([&] { return logins_.seen().size() >= count; });
    }

    GatedLogins logins_;
    std::shared_ptr<int> closes_ = std::make_shared<int>(0);
    std::filesystem::path dir_;
    std::shared_ptr<UserDefaults> defaults_;
    std::vector<ShownAlert> alerts_;
    int quits_ = 0;
    std::unique_ptr<FilesApp> app_;
};

TEST_F(FilesAppTest, AnAcceptedUrlOpensItsWindow) {
    app_->open("sftp://kde:right@10.0.0.5:1739/storage/emulated/0#My%20Phone");
    waitForLogins(1);
    const auto parameters = logins_.seen().front();
    EXPECT_EQ(parameters.name, "My Phone");
    EXPECT_EQ(parameters.host, "10.0.0.5");
    EXPECT_EQ(parameters.port, 1739);
    EXPECT_EQ(parameters.user, "kde");
    EXPECT_EQ(parameters.path, "/storage/emulated/0");
    // Nothing is shown while connecting.
    EXPECT_TRUE(app_->browserWindows().empty());
    EXPECT_EQ(app_->pendingConnections(), 1u);
    logins_.release();
    runUntil([&] { return !app_->browserWindows().empty(); });
    auto* window = app_->browserWindows().front();
    EXPECT_EQ(window->windowTitle(), "My Phone");
    EXPECT_EQ(window->centralWidget()->size(), QSize(840, 560));
    EXPECT_TRUE(window->isVisible());
    const auto menus = window->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    ASSERT_FALSE(menus[0]->menu()->actions().empty());
    EXPECT_EQ(menus[0]->menu()->actions()[0]->shortcut(), QKeySequence(QStringLiteral("Ctrl+W")));
    EXPECT_EQ(quits_, 0);
}

TEST_F(FilesAppTest, RefusedUrlsLogOneLineAndConnectNothing) {
    testing::LogCapture log;
    app_->open("SFTP://kde:right@h/");
    app_->open("sftp://kde@h/");
    app_->open("sftp://kde:right@h:70000/");
    testing::processQtEvents();
    EXPECT_TRUE(logins_.seen().empty());
    EXPECT_TRUE(alerts_.empty());
    EXPECT_EQ(app_->pendingConnections(), 0u);
    EXPECT_TRUE(log.contains("general", "Unsupported URL scheme: SFTP"));
    EXPECT_TRUE(log.contains("general", "Input URL expected to contain valid password part - anonymous not supported."));
    EXPECT_TRUE(log.contains("general", "Input URL port is out of range: 70000"));
    // A refusal is no reason to quit: a direct start waits for a URL.
    EXPECT_EQ(quits_, 0);
}

TEST_F(FilesAppTest, AFailedLoginWithNoWindowAlertsThenQuits) {
    testing::LogCapture log;
    app_->open("sftp://kde:wrong@10.0.0.5/sdcard#My%20Phone");
    logins_.release();
    runUntil([&] { return !alerts_.empty(); });
    EXPECT_EQ(alerts_[0].message, "Could not connect");
    EXPECT_EQ(alerts_[0].informative, "Connecting to My Phone (10.0.0.5:22) failed: SSH error: Authentication failed");
    EXPECT_TRUE(log.contains("general", "Failed to connect to SFTP at URL [sftp://kde@10.0.0.5/sdcard#My%20Phone]"));
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find("wrong"), std::string::npos);
    EXPECT_EQ(quits_, 0);  // not before the alert is dismissed
    alerts_[0].dismiss();
    EXPECT_EQ(quits_, 1);
}

TEST_F(FilesAppTest, AFailedLoginQuitsOnlyWhenNothingElseIsOpenOrPending) {
    // Another window is open: the program stays.
    app_->open("sftp://kde:right@phone/#A");
    logins_.release();
    runUntil([&] { return app_->browserWindows().size() == 1; });
    app_->open("sftp://kde:wrong@phone/#B");
    logins_.release();
    runUntil([&] { return alerts_.size() == 1; });
    alerts_[0].dismiss();
    EXPECT_EQ(quits_, 0);

    // Another login is under way: the program stays, and quits once that one fails too.
    app_->browserWindows().front()->close();
    testing::processQtEvents();
    EXPECT_EQ(*closes_, 1);
    EXPECT_TRUE(app_->browserWindows().empty());
    EXPECT_EQ(quits_, 1);  // the last window closed
    quits_ = 0;
    app_->open("sftp://kde:wrong@phone/#C");
    app_->open("sftp://kde:wrong@phone/#D");
    waitForLogins(4);
    logins_.release();
    runUntil([&] { return alerts_.size() == 2; });
    alerts_[1].dismiss();
    EXPECT_EQ(quits_, 0);
    EXPECT_EQ(app_->pendingConnections(), 1u);
    logins_.release();
    runUntil([&] { return alerts_.size() == 3; });
    alerts_[2].dismiss();
    EXPECT_EQ(quits_, 1);
}

TEST_F(FilesAppTest, TwoUrlsForOneHostGiveTwoWindowsSharingOneFrame) {
    app_->open("sftp://kde:right@phone/a#Phone");
    app_->open("sftp://kde:right@phone/b#Phone");
    logins_.release(2);
    runUntil([&] { return app_->browserWindows().size() == 2; });
    auto* first = app_->browserWindows()[0];
    first->resize(700, 500);
    first->move(40, 50);
    first->close();
    testing::processQtEvents();
    ASSERT_EQ(app_->browserWindows().size(), 1u);
    EXPECT_EQ(quits_, 0);
    const auto saved = defaults_->string(BrowserWindow::frameKey(FilesApp::browserFrameName));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, "40 50 700 500");

    // A new window takes the saved frame.
    app_->open("sftp://kde:right@phone/c#Phone");
    logins_.release();
    runUntil([&] { return app_->browserWindows().size() == 2; });
    EXPECT_EQ(app_->browserWindows()[1]->size(), QSize(700, 500));
}

TEST(BrowserWindowTest, FrameNamesKeepOnlyLettersAndDigits) {
    EXPECT_EQ(BrowserWindow::percentEncodedName("Phone/B"), "Phone%2FB");
    EXPECT_EQ(BrowserWindow::percentEncodedName("My Phone.1"), "My%20Phone%2E1");
    EXPECT_EQ(BrowserWindow::percentEncodedName("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace orbilane
