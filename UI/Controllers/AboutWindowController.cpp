#include "UI/Controllers/AboutWindowController.h"

#include "UI/Views/Style.h"
#include "UI/Views/WindowPlacement.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#ifndef ORBILANE_VERSION
#define ORBILANE_VERSION "0"
#endif

namespace orbilane {

namespace {

QPointer<AboutWindowController>& current() {
    static QPointer<AboutWindowController> window;
    return window;
}

}  // namespace

AboutInfo AboutInfo::program() {
    AboutInfo info;
    info.displayName = QStringLiteral("Orbilane");
    info.shortVersion = QStringLiteral(ORBILANE_VERSION);
    info.copyright = QStringLiteral("Copyright © the Orbilane developers");
    info.iconPath = QStringLiteral(":/icons/statusBarIcon.svg");
    // Installed beside the program: <prefix>/bin/orbilane and <prefix>/share/orbilane/.
    info.documentsDirectory = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orbilane");
    return info;
}

QString AboutInfo::versionText() const {
    if (!shortVersion) return {};
    if (buildVersion) return QObject::tr("Version %1 (%2)").arg(*shortVersion, *buildVersion);
    return QObject::tr("Version %1").arg(*shortVersion);
}

QString AboutInfo::nameText() const { return displayName.value_or(bundleName.value_or(QString())); }

void AboutWindowController::showAboutWindow(const AboutInfo& info) {
    auto& window = current();
    if (!window) {
        window = new AboutWindowController(info);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->dismissHandler = [](AboutWindowController*) { current() = nullptr; };
        // Opened where the user is, as the other windows; a window left open stays where it is.
        centreOnScreen(*window);
    }
    showInFront(*window);
}

AboutWindowController* AboutWindowController::controller() { return current(); }

AboutWindowController::DocumentOpener& AboutWindowController::documentOpener() {
    static DocumentOpener opener = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    return opener;
}

AboutWindowController::AboutWindowController(AboutInfo info, QWidget* parent)
    : QWidget(parent, Qt::Window), info_(std::move(info)) {
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(tr("About %1").arg(info_.nameText()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(8);
    icon_ = new QLabel(this);
    icon_->setAlignment(Qt::AlignCenter);
    icon_->setPixmap(QIcon(info_.iconPath).pixmap(96, 96));
    layout->addWidget(icon_);
    name_ = style::plainLabel(info_.nameText(), this);
    name_->setObjectName(QStringLiteral("nameLabel"));
    name_->setFont(style::font(style::TextStyle::title3));
    name_->setAlignment(Qt::AlignCenter);
    layout->addWidget(name_);
    version_ = style::plainLabel(info_.versionText(), this);
    version_->setObjectName(QStringLiteral("versionLabel"));
    version_->setAlignment(Qt::AlignCenter);
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(version_);
    copyright_ = style::plainLabel(info_.copyright.value_or(QString()), this);
    copyright_->setObjectName(QStringLiteral("copyrightLabel"));
    copyright_->setFont(style::font(style::TextStyle::caption));
    style::setTextColor(copyright_, style::secondaryText(palette()));
    copyright_->setAlignment(Qt::AlignCenter);
    layout->addWidget(copyright_);
    layout->addSpacing(12);
    auto* buttons = new QHBoxLayout;
    license_ = new QPushButton(tr("License"), this);
    license_->setObjectName(QStringLiteral("licenseButton"));
    license_->setEnabled(licensePath().has_value());
    acknowledgements_ = new QPushButton(tr("Acknowledgements"), this);
    acknowledgements_->setObjectName(QStringLiteral("acknowledgementsButton"));
    acknowledgements_->setEnabled(acknowledgmentsPath().has_value());
    buttons->addStretch(1);
    buttons->addWidget(license_);
    buttons->addWidget(acknowledgements_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(license_, &QPushButton::clicked, this, &AboutWindowController::showLicenceAgreement);
    connect(acknowledgements_, &QPushButton::clicked, this, &AboutWindowController::showAcknowledgments);
    setFixedSize(sizeHint().expandedTo(QSize(340, 0)));
}

AboutWindowController::~AboutWindowController() {
    if (current() == this) current() = nullptr;
}

std::optional<QString> AboutWindowController::document(const QString& name) const {
    const QFileInfo file(info_.documentsDirectory + QLatin1Char('/') + name);
    if (!file.isFile()) return std::nullopt;
    return file.absoluteFilePath();
}

std::optional<QString> AboutWindowController::licensePath() const { return document(QStringLiteral("License.html")); }

std::optional<QString> AboutWindowController::acknowledgmentsPath() const {
    return document(QStringLiteral("Acknowledgements.html"));
}

void AboutWindowController::showLicenceAgreement() {
    if (auto path = licensePath(); path && documentOpener()) documentOpener()(*path);
}

void AboutWindowController::showAcknowledgments() {
    if (auto path = acknowledgmentsPath(); path && documentOpener()) documentOpener()(*path);
}

void AboutWindowController::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && dismissHandler) dismissHandler(this);
}

}  // namespace orbilane
