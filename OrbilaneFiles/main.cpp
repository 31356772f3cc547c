// Orbilane Files: a browser window per sftp URL.

#include "OrbilaneFiles/FilesApp.h"
#include "OrbilaneFiles/FilesMain.h"
#include "Platform/Log.h"

#include <QApplication>
#include <QIcon>

#include <iostream>

int main(int argc, char** argv) {
    // Before anything else reads the command line: a URL carries a password. The usage needs
    // no display.
    orbilane::Log::setSubsystem(orbilane::FilesApp::subsystem);
    const auto commandLine = orbilane::readFilesCommandLine(argc, argv, std::cout, std::cerr);
    if (commandLine.exitStatus) return *commandLine.exitStatus;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbilane Files"));
    QApplication::setOrganizationDomain(QStringLiteral("zentrovia.org"));
    QApplication::setDesktopFileName(QStringLiteral("org.zentrovia.OrbilaneFiles"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/statusBarIcon.svg")));
    return orbilane::runFilesApplication(commandLine);
}
