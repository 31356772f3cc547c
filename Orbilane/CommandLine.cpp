#include "Orbilane/CommandLine.h"

#include <string_view>

#ifndef ORBILANE_VERSION
#define ORBILANE_VERSION "0"
#endif

namespace orbilane {

std::optional<int> answerInformationOptions(int argc, const char* const* argv, std::ostream& out) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view argument(argv[i]);
        // What follows "--" is no option of ours.
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") {
            out << "Usage: orbilane [--help] [--version]\n"
                   "\n"
                   "Orbilane links this computer with your phones, tablets and other computers over the KDE\n"
                   "Connect protocol. It runs in the system tray; only one copy runs per user.\n"
                   "\n"
                   "Options:\n"
                   "  -h, --help     Show this help and exit.\n"
                   "  -v, --version  Show the version and exit.\n";
            return 0;
        }
        if (argument == "--version" || argument == "-v") {
            out << "Orbilane " ORBILANE_VERSION "\n";
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace orbilane
