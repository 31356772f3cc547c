#pragma once
// The tray program's own command-line options, answered before anything starts: --help and
// --version print and end the program, before the single-instance check, so that they work
// (and show no alert) while another copy runs. Every other argument is left to Qt.

#include <optional>
#include <ostream>

namespace orbilane {

// The exit status when the arguments ask for help or the version, after printing it to `out`;
// none when the program should start.
std::optional<int> answerInformationOptions(int argc, const char* const* argv, std::ostream& out);

}  // namespace orbilane
