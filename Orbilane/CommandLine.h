#pragma once
// The tray program's command line, answered before anything starts: --help and --version
// print and end the program, before the single-instance check, so that they work (and show no
// alert) while another copy runs. The program takes no other input there: Qt's own options
// pass, anything else prints the usage and ends the program with status 2 before it joins the
// network.

#include <optional>
#include <ostream>

namespace orbilane {

// The exit status when the program should not start: 0 after printing the help or the version
// to `out`, 2 after printing the usage to `err` for an argument it does not take. None when the
// program should start.
std::optional<int> answerCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace orbilane
