// Orbilane, the tray program.

#include "Orbilane/ApplicationMain.h"
#include "Orbilane/CommandLine.h"

#include <QApplication>
#include <QIcon>

#include <iostream>
#include <utility>

int main(int argc, char** argv) {
    // Before the application object: these need no display and start nothing.
    if (auto status = orbilane::answerCommandLine(argc, argv, std::cout, std::cerr)) return *status;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbilane"));
    QApplication::setOrganizationDomain(QStringLiteral("zentrovia.org"));
    QApplication::setDesktopFileName(QStringLiteral("org.zentrovia.Orbilane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/statusBarIcon.svg")));
    // A named environment: GCC 12 at -O3 misreads the destruction of a temporary one as using
    // an uninitialised std::function member.
    orbilane::App::Environment environment;
    return orbilane::runApplication(std::move(environment), {});
}
