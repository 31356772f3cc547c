#include "UI/SingleInstanceAlert.h"

#include <QLabel>
#include <QPushButton>

namespace orbilane {

std::unique_ptr<QMessageBox> makeSingleInstanceAlert(const SingleInstanceLockError& error) {
    auto alert = std::make_unique<QMessageBox>();
    alert->setWindowTitle(QStringLiteral("Orbilane"));
    alert->setTextFormat(Qt::PlainText);
    alert->setText(QStringLiteral("Orbilane"));
    if (error.kind == SingleInstanceLockError::Kind::held) {
        alert->setIcon(QMessageBox::Information);
        alert->setInformativeText(QObject::tr(SingleInstanceLock::heldMessage.data()));
    } else {
        alert->setIcon(QMessageBox::Warning);
        alert->setInformativeText(
            QObject::tr("Orbilane could not make sure that only one copy of it runs, so it will not start.") +
            QStringLiteral("\n\n") + QString::fromStdString(error.message));
    }
    // The reason may hold a path: never read it as markup.
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    QPushButton* quit = alert->addButton(QObject::tr("Quit Orbilane"), QMessageBox::AcceptRole);
    alert->setDefaultButton(quit);
    alert->setEscapeButton(quit);
    return alert;
}

}  // namespace orbilane
