#include "OrbilaneFiles/FilesApp.h"

#include "Files/BackgroundWork.h"
#include "OrbilaneFiles/BrowserWindow.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "UI/Controllers/AboutWindowController.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/WindowPlacement.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

namespace orbilane {

void showWarningAlert(const QString& message, const QString& informativeText, std::function<void()> dismissed) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Orbilane Files"), message, QMessageBox::Ok);
    box->setInformativeText(informativeText);
    // Wide enough that a host, a port and the reason read on a line or two.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setMinimumWidth(340);
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [dismissed = std::move(dismissed)](int) {
        if (dismissed) dismissed();
    });
    showInFront(*box);
}

FilesApp::Connector FilesApp::sftpConnector() {
    return [](SftpFileSystem::Parameters parameters) -> Result<std::shared_ptr<FileSystem>, FileError> {
        auto fileSystem = SftpFileSystem::connect(std::move(parameters));
        if (!fileSystem) return unexpected(fileSystem.error());
        return std::shared_ptr<FileSystem>(*fileSystem);
    };
}

FilesApp::FilesApp(Environment environment) : env_(std::move(environment)) {
    if (!env_.connect) env_.connect = sftpConnector();
    if (!env_.content) env_.content = androidBrowserContent(env_.defaults);
    if (!env_.alert) env_.alert = showWarningAlert;
    if (!env_.quit) env_.quit = [] { QCoreApplication::quit(); };
}

FilesApp::~FilesApp() {
    *alive_ = false;
    for (auto* window : std::vector<BrowserWindow*>(windows_)) {
        window->onClosed = nullptr;
        delete window;
    }
}

void FilesApp::open(const std::string& url) {
    auto request = parseSftpUrl(url);
    if (!request) {
        Logger::general().info("{}", request.error());
        return;
    }
    SftpFileSystem::Parameters parameters;
    parameters.name = request->name;
    parameters.host = request->host;
    parameters.port = request->port;
    parameters.user = request->user;
    parameters.password = request->password;
    parameters.path = request->path;
    ++pending_;
    auto queue = MainQueue::main();
    BackgroundWork::start([connect = env_.connect, parameters = std::move(parameters), request = *request,
                           loggedUrl = urlWithoutPassword(url), queue, alive = std::weak_ptr<bool>(alive_),
                           self = QPointer<FilesApp>(this)]() mutable {
        auto result = connect(std::move(parameters));
        queue->post([result = std::move(result), request = std::move(request), loggedUrl = std::move(loggedUrl),
                     alive, self]() {
            // Checked here, on the main thread, where the application goes.
            if (!alive.lock() || !self) return;
            --self->pending_;
            if (result) {
                self->connected(request, *result);
            } else {
                self->failed(loggedUrl, request, result.error());
            }
        });
    });
}

void FilesApp::connected(const SftpUrlRequest&, std::shared_ptr<FileSystem> fileSystem) {
    newBrowserWindow(std::move(fileSystem));
}

void FilesApp::failed(const std::string& loggedUrl, const SftpUrlRequest& request, const FileError& error) {
    const std::string description = error.description();
    Logger::general().error("Failed to connect to SFTP at URL [{}]: {}", loggedUrl, description);
    const QString informative = tr("Connecting to %1 (%2) failed: %3")
                                    .arg(peerLine(request.name), peerLine(request.hostAndPort()),
                                         peerLine(description, peerMessageMaxCharacters));
    emit connectionFailed(informative);
    ++alertsShowing_;
    env_.alert(tr("Could not connect"), informative, [alive = std::weak_ptr<bool>(alive_), self = QPointer<FilesApp>(this)] {
        if (!alive.lock() || !self) return;
        --self->alertsShowing_;
        self->quitIfIdle();
    });
}

BrowserWindow* FilesApp::newBrowserWindow(std::shared_ptr<FileSystem> fileSystem) {
    auto* window = new BrowserWindow(QString::fromStdString(fileSystem->name()), QSize(browserWidth, browserHeight),
                                     env_.defaults, browserFrameName);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setContent(env_.content(fileSystem));
    window->onAbout = [this] { showAboutWindow(); };
    window->onClosed = [this](BrowserWindow* closed) { windowClosed(closed); };
    window->placeWindow();
    showInFront(*window);
    windows_.push_back(window);
    emit windowOpened(window);
    return window;
}

void FilesApp::windowClosed(BrowserWindow* window) {
    // Later, as the window may still be on the stack of its own close.
    MainQueue::main()->post([alive = std::weak_ptr<bool>(alive_), self = QPointer<FilesApp>(this), window] {
        if (!alive.lock() || !self) return;
        auto& windows = self->windows_;
        const auto found = std::find(windows.begin(), windows.end(), window);
        if (found == windows.end()) return;
        windows.erase(found);
        window->onClosed = nullptr;
        window->deleteLater();
        self->quitIfIdle();
    });
}

void FilesApp::showAboutWindow() {
    AboutInfo info = AboutInfo::program();
    info.displayName = QStringLiteral("Orbilane Files");
    AboutWindowController::showAboutWindow(info);
    if (auto* about = AboutWindowController::controller()) {
        about->dismissHandler = [previous = about->dismissHandler, alive = std::weak_ptr<bool>(alive_),
                                 self = QPointer<FilesApp>(this)](AboutWindowController* closed) {
            if (previous) previous(closed);
            MainQueue::main()->post([alive, self] {
                if (alive.lock() && self) self->quitIfIdle();
            });
        };
    }
}

bool FilesApp::aboutWindowOpen() const {
    auto* about = AboutWindowController::controller();
    return about && about->isVisible();
}

void FilesApp::quitIfIdle() {
    if (!windows_.empty() || pending_ > 0 || alertsShowing_ > 0 || aboutWindowOpen()) return;
    Logger::general().info("No window left: quitting");
    env_.quit();
}

}  // namespace orbilane
