#include "UI/Controllers/WelcomeWindowController.h"

#include "UI/Controllers/DeviceListController.h"
#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"
#include "UI/Views/TextFieldWithLinks.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace orbilane {

namespace {

QString link(const QString& text, const char* address) {
    return QStringLiteral("[%1](%2)").arg(text, QString::fromLatin1(address));
}

// Joins "KDE Connect" and the last two words of each paragraph with no-break spaces, so that
// wrapping leaves no word alone at the end of a line or on a last line of its own.
QString unbroken(QString text) {
    constexpr QChar noBreak(0x00A0);
    text.replace(QStringLiteral("KDE Connect"), QStringLiteral("KDE") + noBreak + QStringLiteral("Connect"));
    auto paragraphs = text.split(QLatin1Char('\n'));
    for (auto& paragraph : paragraphs) {
        const auto last = paragraph.lastIndexOf(QLatin1Char(' '));
        if (last > 0) paragraph[last] = noBreak;
    }
    return paragraphs.join(QLatin1Char('\n'));
}

}  // namespace

WelcomeWindowController::WelcomeWindowController(std::weak_ptr<DeviceManager> deviceManager,
                                                 DevicesListViewModel::Sweep sweep, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_);

    // 1. Welcome
    auto* welcome = new QWidget;
    auto* welcomeColumn = new QVBoxLayout(welcome);
    auto* icon = new QLabel(welcome);
    icon->setPixmap(QIcon(QStringLiteral(":/icons/statusBarIcon.svg")).pixmap(112, 112));
    icon->setAlignment(Qt::AlignCenter);
    welcomeColumn->addStretch(1);
    welcomeColumn->addWidget(icon);
    auto* intro = new TextFieldWithLinks(
        unbroken(tr("Orbilane links this computer with your phones, tablets and other computers over the KDE Connect "
                    "protocol: notifications, clipboard, files, media control and more. A few steps set it up.")),
        welcome);
    intro->setAlignment(Qt::AlignCenter);
    welcomeColumn->addWidget(intro);
    welcomeColumn->addStretch(1);
    pages_->addWidget(makePage(tr("Welcome to Orbilane"), welcome, false, false));

    // 2. The apps for the other devices
    auto* apps = new TextFieldWithLinks(unbroken(
        tr("Install a KDE Connect app on each device you want to link:\n\n"
           "• Android: %1 or %2\n"
           "• Linux and other desktops: %3\n\n"
           "Then keep the devices on the same network as this computer. %4 has more help.")
            .arg(link(tr("KDE Connect for Android"), androidAddress), link(tr("Zorin Connect"), zorinAndroidAddress),
                 link(tr("KDE Connect"), linuxAddress), link(tr("The KDE Connect documentation"), documentationAddress))));
    apps->setObjectName(QStringLiteral("appsText"));
    pages_->addWidget(makePage(tr("Get the app on your other devices"), apps, true, false));

    // 3. Pairing
    auto* pairing = new QWidget;
    auto* pairingColumn = new QVBoxLayout(pairing);
    pairingColumn->setContentsMargins(0, 0, 0, 0);
    deviceList_ = new DeviceListController(std::move(deviceManager), std::move(sweep), pairing);
    pairingColumn->addWidget(deviceList_, 1);
    auto* troubleshooting = new TextFieldWithLinks(
        unbroken(tr("Choose Pair beside a device, then accept on that device. Not listed? Check that both are on the "
                    "same network and that no firewall blocks ports 1714 to 1764; see %1.")
                     .arg(link(tr("troubleshooting"), documentationAddress))),
        pairing);
    troubleshooting->setObjectName(QStringLiteral("troubleshootingLabel"));
    style::setTextColor(troubleshooting, style::secondaryText(palette()));
    pairingColumn->addWidget(troubleshooting);
    pages_->addWidget(makePage(tr("Pair a device"), pairing, true, false));

    // 4. Done
    auto* done = new QWidget;
    auto* doneColumn = new QVBoxLayout(done);
    doneColumn->addStretch(1);
    auto* check = new QLabel(done);
    check->setPixmap(symbolPixmap(Symbol::checkmarkCircleFill, 96, style::green(), devicePixelRatioF()));
    check->setAlignment(Qt::AlignCenter);
    doneColumn->addWidget(check);
    auto* doneText = new TextFieldWithLinks(
        unbroken(tr("Orbilane keeps running in the system tray. Its menu lists your paired devices; to pair "
                    "another, open the control center from that menu.")),
        done);
    doneText->setAlignment(Qt::AlignCenter);
    doneColumn->addWidget(doneText);
    doneColumn->addStretch(1);
    pages_->addWidget(makePage(tr("You are all set"), done, true, true));

    resize(620, 480);
    setSelectedTabViewItemIndex(welcomePage);
}

QWidget* WelcomeWindowController::makePage(const QString& heading, QWidget* body, bool canGoBack, bool isLast) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 20, 24, 16);
    auto* title = style::plainLabel(heading, page);
    title->setFont(style::font(style::TextStyle::title3));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    body->setParent(page);
    column->addWidget(body, 1);
    auto* buttons = new QHBoxLayout;
    if (canGoBack) {
        auto* back = new QPushButton(tr("Back"), page);
        back->setObjectName(QStringLiteral("backButton"));
        connect(back, &QPushButton::clicked, this, &WelcomeWindowController::back);
        buttons->addWidget(back);
    }
    buttons->addStretch(1);
    auto* next = new QPushButton(isLast ? tr("Finish") : canGoBack ? tr("Continue") : tr("Get Started"), page);
    next->setObjectName(isLast ? QStringLiteral("finishButton") : QStringLiteral("forwardButton"));
    next->setDefault(true);
    style::applyButtonStyle(next, style::ButtonStyle::prominent);
    connect(next, &QPushButton::clicked, this,
            isLast ? &WelcomeWindowController::finish : &WelcomeWindowController::forward);
    forwardButtons_.push_back(next);
    buttons->addWidget(next);
    column->addLayout(buttons);
    return page;
}

QWidget* WelcomeWindowController::page(int index) const { return pages_->widget(index); }

int WelcomeWindowController::selectedTabViewItemIndex() const { return pages_->currentIndex(); }

void WelcomeWindowController::setSelectedTabViewItemIndex(int index) {
    if (index < 0 || index >= pages_->count()) return;
    pages_->setCurrentIndex(index);
    // The page's own button takes the focus, which the page before took with it when it went.
    forwardButtons_[static_cast<std::size_t>(index)]->setFocus(Qt::OtherFocusReason);
    setWindowTitle(index < 1 ? tr("Welcome to Orbilane") : tr("Quick Setup"));
    if (index == pairingPage) {
        // The page comes into view: its list gets the source and is rebuilt.
        deviceList_->setDeviceDataSource(deviceDataSource_);
    }
}

void WelcomeWindowController::back() {
    if (selectedTabViewItemIndex() >= 1) setSelectedTabViewItemIndex(selectedTabViewItemIndex() - 1);
}

void WelcomeWindowController::forward() {
    if (selectedTabViewItemIndex() < pages_->count() - 1) setSelectedTabViewItemIndex(selectedTabViewItemIndex() + 1);
}

void WelcomeWindowController::finish() { close(); }

void WelcomeWindowController::refreshDeviceLists() {
    if (selectedTabViewItemIndex() != pairingPage) return;
    deviceList_->viewModel()->reloadDevices();
}

void WelcomeWindowController::keyPressEvent(QKeyEvent* event) {
    // Return that no widget took presses the focused button (Back), else the page's forward
    // button, as in a dialog.
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        QPushButton* button = focused && focused->isVisible() && focused->isEnabled()
                                  ? focused
                                  : forwardButtons_[static_cast<std::size_t>(selectedTabViewItemIndex())];
        button->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void WelcomeWindowController::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && dismissHandler) dismissHandler(this);
}

}  // namespace orbilane
