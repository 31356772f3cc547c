#include "OrbilaneFiles/FilesMain.h"

// Before any Qt header: the bus layer has a member named `signals`, a Qt macro.
#include "OrbilaneFiles/FilesBus.h"
#include "OrbilaneFiles/FilesApp.h"
#include "OrbilaneFiles/SftpUrl.h"
#include "Platform/Log.h"
#include "UI/QtCommandLineOptions.h"
#include "UI/QtMainQueue.h"

#include <QApplication>

#include <string_view>

namespace orbilane {

namespace {

constexpr const char* usage = "Usage: orbilane-files [--help] SFTP-URL...\n";

}  // namespace

FilesCommandLine readFilesCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err) {
    FilesCommandLine line;
    std::string unknown;
    bool help = false;
    // Every argument is read, so that each URL is wiped whatever comes before it.
    for (int i = 1; i < argc && argv[i] != nullptr;) {
        const std::string_view argument(argv[i]);
        if (argument == "--help" || argument == "-h") {
            help = true;
            ++i;
            continue;
        }
        if (argument == "--service") {
            line.service = true;
            ++i;
            continue;
        }
        if (const int taken = qtOptionArguments(argc, argv, i); taken > 0) {
            i += taken;
            continue;
        }
        if (argument.empty()) {
            ++i;
            continue;
        }
        if (argument.front() == '-') {
            if (unknown.empty()) unknown = argument;
            ++i;
            continue;
        }
        line.urls.emplace_back(argument);
        // volatile: the compiler must not drop the writes as dead stores.
        volatile char* bytes = argv[i];
        for (std::size_t k = 0, n = argument.size(); k < n; ++k) bytes[k] = '\0';
        ++i;
    }
    if (help) {
        out << usage
            << "\n"
               "Opens a window on a phone's files for each sftp URL, such as\n"
               "sftp://user:password@192.168.1.20:1739/storage/emulated/0#My%20Phone\n"
               "A second start hands its URLs to the running one.\n";
        line.exitStatus = 0;
        return line;
    }
    if (!unknown.empty()) {
        err << "orbilane-files: unknown argument: " << unknown << "\n" << usage;
        line.exitStatus = 2;
        return line;
    }
    if (line.urls.empty()) {
        if (!line.service) {
            err << usage;
            line.exitStatus = 2;
        }
        return line;
    }
    // A URL it refuses is logged now and goes no further, to this copy or a running one.
    std::erase_if(line.urls, [](const std::string& url) {
        auto request = parseSftpUrl(url);
        if (!request) Logger::general().info("{}", request.error());
        return !request;
    });
    if (line.urls.empty() && !line.service) {
        Logger::general().info("No URL left to open: quitting");
        line.exitStatus = 2;
    }
    return line;
}

int runFilesApplication(const FilesCommandLine& commandLine) {
    const auto& urls = commandLine.urls;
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
