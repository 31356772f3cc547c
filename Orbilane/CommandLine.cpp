#include "Orbilane/CommandLine.h"

#include "UI/QtCommandLineOptions.h"

#include <string_view>

#ifndef ORBILANE_VERSION
#define ORBILANE_VERSION "0"
#endif

namespace orbilane {

namespace {

constexpr const char* usage = "Usage: orbilane [--help] [--version]\n";

}  // namespace

std::optional<int> answerCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    for (int i = 1; i < argc && argv[i] != nullptr;) {
        const std::string_view argument(argv[i]);
        if (argument == "--help" || argument == "-h") {
            out << usage
                << "\n"
                   "Orbilane links this computer with your phones, tablets and other computers over the KDE\n"
                   "Connect protocol. It runs in the system tray; only one copy runs per user.\n"
                   "\n"
                   "Options:\n"
                   "  -h, --help     Show this help and exit.\n"
                   "  -v, --version  Show the version and exit.\n"
                   "Qt's own options (-platform, -display, -style, ...) are taken as well.\n";
            return 0;
        }
        if (argument == "--version" || argument == "-v") {
            out << "Orbilane " ORBILANE_VERSION "\n";
            return 0;
        }
        if (const int taken = qtOptionArguments(argc, argv, i); taken > 0) {
            i += taken;
            continue;
        }
        err << "orbilane: unknown argument: " << argument << "\n" << usage;
        return 2;
    }
    return std::nullopt;
}

}  // namespace orbilane
