#pragma once
// The life of Orbilane Files inside a QApplication the caller made: the main queue on Qt's
// loop, the session-bus name (or, when another instance has it, the hand-over of our URLs to
// it), the URLs of the command line, and the event loop.

#include <string>
#include <vector>

namespace orbilane {

// Copies the URL arguments and overwrites their bytes in argv, so that a password in them
// stays out of the process's command line. Arguments that begin with "-" stay for Qt.
std::vector<std::string> takeUrlArguments(int argc, char** argv);

// The exit status: 0 after the last window closed, a quit, or a hand-over to the running instance.
int runFilesApplication(const std::vector<std::string>& urls);

}  // namespace orbilane
