#pragma once
// The programs of an end-to-end test on the hosts of a private network (Netns.h): started with
// environment settings of the test's own, and ended together, their output shown when the
// test failed.

#include "HarnessProcess.h"
#include "Netns.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

// `environment` holds what /usr/bin/env takes before the program: "NAME=value", "-u NAME".
inline std::unique_ptr<HarnessProcess> startOnHost(NetnsNetwork& net, int index,
                                                   const std::vector<std::string>& environment,
                                                   const std::string& program, const std::vector<std::string>& args,
                                                   const std::string& label) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    argv = net.host(index).wrap(argv);
    const std::string executable = argv.front();
    argv.erase(argv.begin());
    return HarnessProcess::start(executable, argv, label);
}

// The device id in a harness's identity line; empty when none came.
inline std::string harnessDeviceId(HarnessProcess& harness) {
    auto identity = harness.waitForEvent("identity");
    return identity ? (*identity)["packet"]["body"].value("deviceId", "") : std::string();
}

// The test host waits until it sees the device, asks to pair and waits until they are paired
// (the device's side accepts by itself); false when any step does not come.
inline bool pairFromHost(HarnessProcess& host, const std::string& deviceId) {
    return host.waitForEvent("device", {{"deviceId", deviceId}, {"reachable", true}}, std::chrono::seconds(60)) &&
           host.command("pair " + deviceId) &&
           host.waitForEvent("device", {{"deviceId", deviceId}, {"pairingStatus", "Paired"}},
                             std::chrono::seconds(30));
}

// Asks each program to quit, in order, and kills what has not gone 10 s later.
inline void endPrograms(const std::vector<HarnessProcess*>& programs, bool showOutput) {
    if (showOutput) {
        for (auto* program : programs) {
            if (program) std::cerr << program->dump();
        }
    }
    for (auto* program : programs) {
        if (program) program->command("quit");
    }
    for (auto* program : programs) {
        if (program && !program->waitForExit(std::chrono::seconds(10))) ::kill(program->pid(), SIGKILL);
    }
}

}  // namespace orbilane::testing
