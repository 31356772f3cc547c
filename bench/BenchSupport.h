#pragma once
// What the benchmark programs share: the test services' settings, timing a client program, and
// reading the process's own memory figures.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace orbilane::bench {

// A setting of scripts/services-up (the test sshd); without it the program says so and exits.
inline const char* serviceSetting(const char* program, const char* name) {
    const char* value = std::getenv(name);
    if (!value) {
        std::fprintf(stderr, "%s: %s is not set; run it through scripts/bench (the test sshd)\n", program, name);
        std::exit(2);
    }
    return value;
}

// Runs argv with its output dropped (a client echoes its batch) and waits; the seconds it
// took, or a negative number when it failed.
inline double runTimed(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline double statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field));
    }
    return 0;
}

}  // namespace orbilane::bench
