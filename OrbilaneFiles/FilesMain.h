#pragma once
// The life of Orbilane Files: its command line, then, inside a QApplication the caller made,
// the main queue on Qt's loop, the session-bus name (or, when another instance has it, the
// hand-over of our URLs to it), the URLs of the command line, and the event loop.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orbilane {

struct FilesCommandLine {
    std::vector<std::string> urls;
    // Started by the session bus (the service file's "--service"): URLs come by Open.
    bool service = false;
    // Set when the program ends before it starts: 0 after --help, 2 after the usage.
    std::optional<int> exitStatus;
};

// Reads the command line: the URLs (copied, and their bytes overwritten in argv, so that a
// password in them stays out of the process's command line), "--service", "--help", and Qt's
// own options, which stay for Qt. The help goes to `out`; without a URL (and not started by
// the bus), or with an argument it does not take, the usage goes to `err` and the status is 2.
// A URL it refuses is logged and left out; when that leaves none the status is 2 too, so that
// nothing starts that no window would show.
FilesCommandLine readFilesCommandLine(int argc, char** argv, std::ostream& out, std::ostream& err);

// The exit status: 0 after the last window closed, a quit, or a hand-over to the running
// instance.
int runFilesApplication(const FilesCommandLine& commandLine);

}  // namespace orbilane
