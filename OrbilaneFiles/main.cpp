// Orbilane Files: a browser window per sftp URL.

#include "OrbilaneFiles/FilesApp.h"
#include "OrbilaneFiles/FilesMain.h"
#include "Platform/Log.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    // Before anything else reads the command line: a URL carries a password.
    const auto urls = orbilane::takeUrlArguments(argc, argv);
    orbilane::Log::setSubsystem(orbilane::FilesApp::subsystem);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbilane Files"));
    QApplication::setOrganizationDomain(QStringLiteral("zentrovia.org"));
    QApplication::setDesktopFileName(QStringLiteral("org.zentrovia.OrbilaneFiles"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/statusBarIcon.svg")));
    return orbilane::runFilesApplication(urls);
}
