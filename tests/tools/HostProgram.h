#pragma once
// A test program (the test host, the link harness) started inside one host of a private
// network, on the test's own session bus and Qt's offscreen platform, logging at debug level.

#include "HarnessProcess.h"
#include "Netns.h"

#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

inline std::unique_ptr<HarnessProcess> startHostProgram(const Netns& host, const std::string& sessionBusAddress,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::string& label) {
    std::vector<std::string> argv = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + sessionBusAddress,
                                     "QT_QPA_PLATFORM=offscreen", "ORBILANE_LOG_LEVEL=debug", program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = host.wrap(argv);
    const std::string executable = argv.front();
    argv.erase(argv.begin());
    return HarnessProcess::start(executable, argv, label);
}

}  // namespace orbilane::testing
