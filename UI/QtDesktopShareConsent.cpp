#include "UI/QtDesktopShareConsent.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace orbilane {

QString QtDesktopShareConsent::title() { return QStringLiteral("Share This Desktop?"); }

QString QtDesktopShareConsent::text(const std::string& deviceName) {
    return QStringLiteral("%1 asks to see this desktop and to control its pointer.")
        .arg(QString::fromStdString(deviceName));
}

QtDesktopShareConsent::~QtDesktopShareConsent() {
    for (auto& [id, window] : windows_) {
        if (window) {
            window->disconnect();
            window->close();
        }
    }
}

void QtDesktopShareConsent::ask(const std::string& deviceId, const std::string& deviceName,
                                std::function<void(Answer)> answered) {
    withdraw(deviceId);
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(title());
    box->setIcon(QMessageBox::Question);
    box->setTextFormat(Qt::PlainText);
    box->setText(text(deviceName));
    box->setInformativeText(QStringLiteral("Nothing is shown to the device until you allow it."));
    auto* allow = box->addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
    box->setDefaultButton(qobject_cast<QPushButton*>(allow));
    auto once = std::make_shared<std::function<void(Answer)>>(std::move(answered));
    QObject::connect(box, &QMessageBox::finished, box, [box, allow, once](int) {
        auto answer = box->clickedButton() == allow ? Answer::allow : Answer::deny;
        if (auto callback = std::exchange(*once, nullptr)) callback(answer);
    });
    windows_[deviceId] = box;
    box->open();
}

void QtDesktopShareConsent::withdraw(const std::string& deviceId) {
    auto it = windows_.find(deviceId);
    if (it == windows_.end()) return;
    if (it->second) {
        it->second->disconnect();
        it->second->close();
    }
    windows_.erase(it);
}

QMessageBox* QtDesktopShareConsent::window(const std::string& deviceId) const {
    auto it = windows_.find(deviceId);
    return it == windows_.end() ? nullptr : it->second.data();
}

}  // namespace orbilane
