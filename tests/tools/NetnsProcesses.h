#pragma once
// Starting and ending the programs of an end-to-end test on the hosts of its network: each
// runs under `env` with the test's own settings (its buses, log level), and at the end each is
// asked to quit, and killed when it does not.

#include "HarnessProcess.h"
#include "Netns.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

// `program` with `args` on `host`, with the environment entries ("NAME=value") added.
inline std::unique_ptr<HarnessProcess> startOnHost(const Netns& host, const std::vector<std::string>& environment,
                                                   const std::string& program, const std::vector<std::string>& args,
                                                   const std::string& label) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    argv = host.wrap(argv);
    const std::string executable = argv.front();
    argv.erase(argv.begin());
    return HarnessProcess::start(executable, argv, label);
}

// Sends `quit` to each, then waits up to 10 s for each to end and kills what is left. With
// `dumpFirst` each one's output goes to stderr before (for a failed test).
inline void quitAll(const std::vector<HarnessProcess*>& processes, bool dumpFirst) {
    for (auto* process : processes) {
        if (process && dumpFirst) std::cerr << process->dump();
    }
    for (auto* process : processes) {
        if (process) process->command("quit");
    }
    for (auto* process : processes) {
        if (process && !process->waitForExit(std::chrono::seconds(10))) ::kill(process->pid(), SIGKILL);
    }
}

}  // namespace orbilane::testing
