// Orbilane, the tray program.

#include "Orbilane/ApplicationMain.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbilane"));
    QApplication::setOrganizationDomain(QStringLiteral("zentrovia.org"));
    QApplication::setDesktopFileName(QStringLiteral("org.zentrovia.Orbilane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/statusBarIcon.svg")));
    return orbilane::runApplication(orbilane::App::Environment{}, {});
}
