#pragma once
// The options every Qt program takes on its command line (QApplication's and
// QGuiApplication's, the X11 platform's among them), so that a program refusing arguments it
// does not know lets these through to Qt.

#include <string_view>

namespace orbilane {

// How many arguments, from argv[index] on, are one of Qt's options: 1 for a flag or an option
// with its value after "=", 2 for an option followed by its value, 0 when argv[index] is none
// of them (an option whose value is missing included). Qt takes "--name" as "-name".
int qtOptionArguments(int argc, const char* const* argv, int index);

}  // namespace orbilane
