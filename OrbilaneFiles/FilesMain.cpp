#include "OrbilaneFiles/FilesMain.h"

// Before any Qt header: the bus layer has a member named `signals`, a Qt macro.
#include "OrbilaneFiles/FilesBus.h"
#include "OrbilaneFiles/FilesApp.h"
#include "Platform/Log.h"
#include "UI/QtMainQueue.h"

#include <QApplication>

#include <cstring>

namespace orbilane {

std::vector<std::string> takeUrlArguments(int argc, char** argv) {
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || argv[i][0] == '-' || argv[i][0] == '\0') continue;
        urls.emplace_back(argv[i]);
        // volatile: the compiler must not drop the writes as dead stores.
        volatile char* bytes = argv[i];
        for (std::size_t k = 0, n = std::strlen(argv[i]); k < n; ++k) bytes[k] = '\0';
    }
    return urls;
}

int runFilesApplication(const std::vector<std::string>& urls) {
    // Quitting is the application's own rule (FilesApp), not Qt's.
    QApplication::setQuitOnLastWindowClosed(false);
    auto queue = std::make_shared<QtMainQueue>();
    MainQueue::setMain(queue);
    int status = 0;
    {
        auto defaults = UserDefaults::suite(FilesApp::defaultsSuite);
        FilesApp::Environment environment;
        environment.defaults = defaults;
        FilesApp app(std::move(environment));

        std::unique_ptr<FilesBus> bus;
        auto connection = DBusConnection::openSessionBus();
        if (!connection) {
            Logger::general().error("No session bus, URLs can come only on the command line: {}",
                                    connection.error().describe());
        } else {
            auto claimed = FilesBus::claim(*connection, queue, [&app](const std::vector<std::string>& handed) {
                for (const auto& url : handed) app.open(url);
            });
            if (claimed) {
                bus = std::move(*claimed);
            } else if (claimed.error().is(DBusError::nameTaken)) {
                auto handed = FilesBus::handOver(**connection, urls);
                if (!handed) {
                    Logger::general().error("Could not hand the URLs to the running instance: {}",
                                            handed.error().describe());
                    status = 1;
                }
                (*connection)->close();
                MainQueue::setMain(nullptr);
                return status;
            } else {
                Logger::general().error("Could not take the session bus name: {}", claimed.error().describe());
            }
        }
        for (const auto& url : urls) app.open(url);
        QApplication::exec();
        bus.reset();
        if (defaults) defaults->flush();
    }
    MainQueue::setMain(nullptr);
    return status;
}

}  // namespace orbilane
