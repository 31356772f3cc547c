// orbilane-sharehost: the share program (the same composition, store, signals and sheet, through
// the same runShareProgram) driven from stdin, reporting as JSON event lines on stdout. It takes
// the share program's arguments; tests/tools/README.md documents its commands and events.

#include "EventLines.h"
#include "OrbilaneShare/ShareItems.h"
#include "OrbilaneShare/ShareProgram.h"
#include "Platform/Log.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using testing::emitEvent;

Json statusesJson(const ShareViewModel& model) {
    Json statuses = Json::array();
    for (auto status : model.deviceStatuses()) statuses.push_back(toString(status));
    return statuses;
}

// Reports the sheet's changes and carries out the commands, on the main thread.
class ShareHost {
public:
    explicit ShareHost(ShareProgram& program) : program_(program) {}

    void started() {
        Json devices = Json::array();
        for (const auto& entry : program_.controller().validDeviceEntries()) devices.push_back(entry);
        emitEvent("devices", {{"devices", devices}});
        report();
        program_.controller().viewModel().observe([this] { report(); });
    }

    void command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb.empty()) return;
        if (verb == "pick") {
            std::string word;
            in >> word;
            std::size_t index = 0;
            if (std::from_chars(word.data(), word.data() + word.size(), index).ec != std::errc()) {
                return emitEvent("error", {{"command", verb}, {"message", "expected: pick N"}});
            }
            auto* bubble = program_.sheet().bubble(index);
            if (!bubble) return emitEvent("error", {{"command", verb}, {"message", "no bubble " + word}});
            // As the user clicks: a bubble that takes no click does nothing.
            bubble->click();
        } else if (verb == "dismiss") {
            program_.sheet().button()->click();
        } else if (verb == "close") {
            program_.sheet().close();
        } else if (verb == "state") {
            emitEvent("statuses", {{"statuses", statusesJson(program_.controller().viewModel())}});
            emitEvent("button", {{"title", program_.sheet().button()->text().toStdString()}});
        } else {
            emitEvent("error", {{"command", verb}, {"message", "unknown command"}});
        }
    }

private:
    void report() {
        const Json statuses = statusesJson(program_.controller().viewModel());
        if (statuses != lastStatuses_) {
            lastStatuses_ = statuses;
            emitEvent("statuses", {{"statuses", statuses}});
        }
        const std::string title = program_.sheet().button()->text().toStdString();
        if (title != lastButton_) {
            lastButton_ = title;
            emitEvent("button", {{"title", title}});
        }
    }

    ShareProgram& program_;
    Json lastStatuses_;
    std::string lastButton_;
};

int run(int argc, char** argv) {
    std::error_code ec;
    auto workingDirectory = std::filesystem::current_path(ec);
    if (ec) workingDirectory = "/";
    const auto commandLine = parseShareArguments(std::vector<std::string>(argv + 1, argv + argc), workingDirectory);
    if (commandLine.help) {
        std::cout << shareUsage << "stdin commands: pick N | dismiss | close | state\n";
        return 0;
    }
    if (!commandLine.error.empty()) {
        std::cerr << "orbilane-sharehost: " << commandLine.error << "\n" << shareUsage;
        return 2;
    }
    Log::setSubsystem("org.zentrovia.Orbilane.Orbilane-Share");
    // Windows open off screen unless the caller chose a display.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    std::unique_ptr<ShareHost> host;
    ShareProgramHooks hooks;
    hooks.started = [&](ShareProgram& program) {
        host = std::make_unique<ShareHost>(program);
        host->started();
        std::thread([queue = MainQueue::main(), raw = host.get(), &program] {
            testing::readLines([&](std::string line) {
                queue->post([raw, line = std::move(line)] { raw->command(line); });
            });
            // End of input closes the sheet, so a host whose driver died does not linger.
            queue->post([&program] { program.finish(); });
        }).detach();
    };
    hooks.finished = [](int status) { emitEvent("exit", {{"status", status}}); };
    const int status = runShareProgram(commandLine.items, hooks);
    std::fflush(stdout);
    std::fflush(stderr);
    // The stdin reader may still be blocked in read(); leave without unwinding it.
    std::_Exit(status);
}

}  // namespace
}  // namespace orbilane

int main(int argc, char** argv) { return orbilane::run(argc, argv); }
