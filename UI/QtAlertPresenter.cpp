#include "UI/QtAlertPresenter.h"

#include "UI/Views/PeerLine.h"

#include <QLabel>
#include <QMessageBox>

namespace orbilane {

void QtAlertPresenter::show(const std::string& message, const std::string& informativeText) {
    auto* alert = new QMessageBox();
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(QStringLiteral("Orbilane"));
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    // Alerts carry what a phone or its server said (an error message, a device name): one plain
    // line, whatever control characters it held.
    alert->setText(peerLine(message));
    alert->setInformativeText(peerLine(informativeText, peerMessageMaxCharacters));
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    alert->setStandardButtons(QMessageBox::Ok);
    alert->open();
}

}  // namespace orbilane
