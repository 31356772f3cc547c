#include "UI/QtAlertPresenter.h"

#include <QLabel>
#include <QMessageBox>

namespace orbilane {

void QtAlertPresenter::show(const std::string& message, const std::string& informativeText) {
    auto* alert = new QMessageBox();
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(QStringLiteral("Orbilane"));
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(QString::fromStdString(message));
    alert->setInformativeText(QString::fromStdString(informativeText));
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    alert->setStandardButtons(QMessageBox::Ok);
    alert->open();
}

}  // namespace orbilane
