#pragma once
// Starting and ending the programs of an end-to-end test, each on a host of a private network:
// the desktop's test host and the phone, with the buses and settings of the test in their
// environment.

#include "HarnessProcess.h"
#include "Netns.h"

#include <csignal>
#include <chrono>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

// `program args...` on host `index` of `net`, with `environment` ("NAME=value") set.
inline std::unique_ptr<HarnessProcess> startOnHost(const NetnsNetwork& net, int index,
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

// Dumps what the programs wrote when the test failed, asks each to quit, and kills those that
// do not within 10 s.
inline void quitAll(bool failed, std::initializer_list<HarnessProcess*> processes) {
    for (auto* process : processes) {
        if (process && failed) std::cerr << process->dump();
    }
    for (auto* process : processes) {
        if (process) process->command("quit");
    }
    for (auto* process : processes) {
        if (process && !process->waitForExit(std::chrono::seconds(10))) ::kill(process->pid(), SIGKILL);
    }
}

}  // namespace orbilane::testing
