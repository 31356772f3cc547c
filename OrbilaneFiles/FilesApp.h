#pragma once
// Orbilane Files: one browser window per sftp URL it is handed (on its command line or over
// D-Bus), connected with the URL's credentials. A refused URL is one log line; a failed login
// says "Could not connect". The program quits when its last window closes, and after a failed
// login when no window is open and no other login is under way.

#include "Files/FileSystem.h"
#include "Files/SftpFileSystem.h"
#include "OrbilaneFiles/BrowserContent.h"
#include "OrbilaneFiles/SftpUrl.h"
#include "Platform/UserDefaults.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace orbilane {

class BrowserWindow;

class FilesApp : public QObject {
    Q_OBJECT

public:
    // Logs in and returns the file system; blocks, so it runs on a thread of its own.
    using Connector = std::function<Result<std::shared_ptr<FileSystem>, FileError>(SftpFileSystem::Parameters)>;
    // Shows a warning with one button; `dismissed` runs once it is closed.
    using AlertShower = std::function<void(const QString& message, const QString& informativeText,
                                           std::function<void()> dismissed)>;

    struct Environment {
        Connector connect;                 // empty: the SFTP file system over libssh
        BrowserContentFactory content;     // empty: the phone's browser view
        std::shared_ptr<UserDefaults> defaults;
        AlertShower alert;                 // empty: a warning message box
        std::function<void()> quit;        // empty: ends Qt's event loop
    };

    static constexpr const char* subsystem = "org.zentrovia.Orbilane-Files";
    static constexpr const char* defaultsSuite = "org.zentrovia.Orbilane-Files";
    static constexpr const char* browserFrameName = "org.zentrovia.OrbilaneBrowser.androidStyle";
    static constexpr int browserWidth = 840;
    static constexpr int browserHeight = 560;

    explicit FilesApp(Environment environment);
    ~FilesApp() override;

    // Checks the URL and starts its login; refusals are logged and go no further.
    void open(const std::string& url);

    const std::vector<BrowserWindow*>& browserWindows() const { return windows_; }
    std::size_t pendingConnections() const { return pending_; }
    void showAboutWindow();

    // The default connector: a real SFTP login.
    static Connector sftpConnector();

signals:
    void windowOpened(BrowserWindow* window);
    void connectionFailed(const QString& informativeText);

private:
    void connected(const SftpUrlRequest& request, std::shared_ptr<FileSystem> fileSystem);
    void failed(const std::string& loggedUrl, const SftpUrlRequest& request, const FileError& error);
    BrowserWindow* newBrowserWindow(std::shared_ptr<FileSystem> fileSystem);
    void windowClosed(BrowserWindow* window);
    // Quits when nothing is left to show or wait for.
    void quitIfIdle();
    bool aboutWindowOpen() const;

    Environment env_;
    std::vector<BrowserWindow*> windows_;
    std::size_t pending_ = 0;
    std::size_t alertsShowing_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The warning the program shows, as a message box that deletes itself.
void showWarningAlert(const QString& message, const QString& informativeText, std::function<void()> dismissed);

}  // namespace orbilane
