// Orbilane Share: sends the files, links and texts it is given to a paired device, through the
// running tray program.

#include "OrbilaneShare/ShareItems.h"
#include "OrbilaneShare/ShareProgram.h"
#include "Platform/Log.h"

#include <QApplication>
#include <QIcon>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before the application object: the usage needs no display.
    std::error_code ec;
    auto workingDirectory = std::filesystem::current_path(ec);
    if (ec) workingDirectory = "/";
    const auto commandLine =
        orbilane::parseShareArguments(std::vector<std::string>(argv + 1, argv + argc), workingDirectory);
    if (commandLine.help) {
        std::cout << orbilane::shareUsage;
        return 0;
    }
    if (!commandLine.error.empty()) {
        std::cerr << "orbilane-share: " << commandLine.error << "\n" << orbilane::shareUsage;
        return 2;
    }
    orbilane::Log::setSubsystem("org.zentrovia.Orbilane.Orbilane-Share");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbilane Share"));
    QApplication::setOrganizationDomain(QStringLiteral("zentrovia.org"));
    QApplication::setDesktopFileName(QStringLiteral("org.zentrovia.OrbilaneShare"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/statusBarIcon.svg")));
    return orbilane::runShareProgram(commandLine.items);
}
