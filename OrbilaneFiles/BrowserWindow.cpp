#include "OrbilaneFiles/BrowserWindow.h"

#include "OrbilaneFiles/BrowserContent.h"
#include "UI/Views/WindowPlacement.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>

#include <fmt/format.h>

#include <sstream>

namespace orbilane {

std::string BrowserWindow::percentEncodedName(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

std::string BrowserWindow::frameKey(const std::string& frameName) { return "windowFrame " + frameName; }

BrowserWindow::BrowserWindow(const QString& title, QSize contentSize, std::shared_ptr<UserDefaults> defaults,
                             std::string frameName, QWidget* parent)
    : QMainWindow(parent), defaults_(std::move(defaults)), frameName_(std::move(frameName)) {
    setWindowTitle(title);
    auto* file = menuBar()->addMenu(tr("&File"));
    auto* close = file->addAction(tr("Close"));
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    close->setShortcutContext(Qt::WindowShortcut);
    connect(close, &QAction::triggered, this, &QWidget::close);
    auto* help = menuBar()->addMenu(tr("&Help"));
    auto* about = help->addAction(tr("About Orbilane Files"));
    connect(about, &QAction::triggered, this, [this] {
        if (onAbout) onAbout();
    });
    // The content gets the size asked for; the menu bar comes on top.
    resize(contentSize + QSize(0, menuBar()->sizeHint().height()));
}

BrowserWindow::~BrowserWindow() = default;

void BrowserWindow::setContent(std::unique_ptr<BrowserContent> content) {
    content_ = std::move(content);
    if (content_) setCentralWidget(content_->widget());
}

void BrowserWindow::placeWindow() {
    centreOnScreen(*this);
    if (defaults_) {
        if (auto saved = defaults_->string(frameKey(frameName_))) {
            std::istringstream in(*saved);
            int x = 0, y = 0, width = 0, height = 0;
            if (in >> x >> y >> width >> height && width > 0 && height > 0 && width < 100000 && height < 100000) {
                resize(width, height);
                move(x, y);
                keepOnScreen(*this);
            }
        }
    }
    placed_ = true;
}

void BrowserWindow::saveFrame() {
    if (!defaults_ || !placed_ || frameName_.empty()) return;
    const QPoint at = pos();
    defaults_->set(frameKey(frameName_), fmt::format("{} {} {} {}", at.x(), at.y(), width(), height()));
}

void BrowserWindow::closeEvent(QCloseEvent* event) {
    saveFrame();
    if (content_) content_->willClose();
    QMainWindow::closeEvent(event);
    if (event->isAccepted() && onClosed) onClosed(this);
}

void BrowserWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (isVisible()) saveFrame();
}

void BrowserWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (isVisible()) saveFrame();
}

}  // namespace orbilane
