// Orbilane, the tray program.

#include "Orbilane/ApplicationMain.h"
#include "Orbilane/CommandLine.h"

#include <QApplication>
#include <QIcon>

#include <iostream>

int main(int argc, char** argv) {
    // Before the application object: these need no display and start nothing.
    if (auto status = orbilane::answerInformationOptions(argc, argv, std::cout)) return *status;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbilane"));
    QApplication::setOrganizationDomain(QStringLiteral("zentrovia.org"));
    QApplication::setDesktopFileName(QStringLiteral("org.zentrovia.Orbilane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/statusBarIcon.svg")));
    return orbilane::runApplication(orbilane::App::Environment{}, {});
}
