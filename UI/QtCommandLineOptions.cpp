#include "UI/QtCommandLineOptions.h"

#include <array>

namespace orbilane {

namespace {

// Followed by their value.
constexpr std::array<std::string_view, 12> withValue = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry", "-qwindowicon",
    "-qwindowtitle", "-session", "-display", "-geometry", "-style", "-stylesheet"};
// Their value after "=".
constexpr std::array<std::string_view, 5> withEquals = {"-style=", "-stylesheet=", "-qmljsdebugger=", "-dialogs=",
                                                        "-fontengine="};
constexpr std::array<std::string_view, 2> flags = {"-reverse", "-widgetcount"};

}  // namespace

int qtOptionArguments(int argc, const char* const* argv, int index) {
    if (index <= 0 || index >= argc || argv[index] == nullptr) return 0;
    std::string_view argument(argv[index]);
    if (argument.size() > 2 && argument.starts_with("--")) argument.remove_prefix(1);
    if (argument.size() < 2 || argument[0] != '-') return 0;
    for (const auto flag : flags) {
        if (argument == flag) return 1;
    }
    for (const auto prefix : withEquals) {
        if (argument.starts_with(prefix) && argument.size() > prefix.size()) return 1;
    }
    for (const auto option : withValue) {
        if (argument == option) return index + 1 < argc && argv[index + 1] != nullptr ? 2 : 0;
    }
    return 0;
}

}  // namespace orbilane
