// From start to a folder's listing over SFTP, as Orbilane Files meets it: a fresh process logs
// in with SftpFileSystem::connect (the password, as a phone offers it) and lists the folder;
// the baseline is a fresh OpenSSH sftp logging in with the same password (through an askpass
// helper) and listing the same folder. Both run side by side against the test sshd, alternating
// which goes first each round, and each is timed from the fork until the folder's last name
// reaches this process. Prints the rounds, each side's median with its spread, and the ratio
// ours/sftp. Needs the sshd of scripts/services-up (scripts/bench starts it).
//
//   sftp_startup_bench [--rounds N] [--files N]

#include "BenchSupport.h"
#include "Files/SftpFileSystem.h"
#include "Platform/RunLoopMainQueue.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orbilane;
using Clock = std::chrono::steady_clock;

namespace {

const char* env(const char* name) { return bench::serviceSetting("sftp_startup_bench", name); }

// The child side of our round: log in, list, print the names, exit.
int listOnce(const std::string& folder, const std::string& knownHosts) {
    auto queue = std::make_shared<RunLoopMainQueue>();
    SftpFileSystem::Parameters parameters;
    parameters.name = "bench";
    parameters.host = "127.0.0.1";
    parameters.port = static_cast<std::uint16_t>(std::atoi(env("ORBILANE_TEST_SSHD_PORT")));
    parameters.user = env("ORBILANE_TEST_SSHD_USER");
    parameters.password = env("ORBILANE_TEST_SSHD_PASSWORD");
    parameters.path = folder;
    parameters.knownHostsPath = knownHosts;
    auto connected = SftpFileSystem::connect(parameters, {nullptr, queue});
    if (!connected) {
        std::fprintf(stderr, "sftp_startup_bench: cannot connect: %s\n", connected.error().description().c_str());
        return 1;
    }
    int status = 1;
    (*connected)->load((*connected)->rootUrl(), [&](Result<FileSystem::Items, FileError> items, auto) {
        if (items) {
            for (const auto& item : *items) std::printf("%s\n", item->name().c_str());
            std::fflush(stdout);
            status = 0;
        }
        queue->stop();
    });
    queue->run();
    // The listing is out; the sessions' goodbyes are not part of it.
    std::_Exit(status);
}

// Starts argv with its standard output on a pipe and returns the seconds until a line equal to
// `last` came through it, or a negative number when it never did or the program failed.
double timeUntilLine(const std::vector<std::string>& argv, const std::string& last, const std::string& input = {}) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return -1;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(in[0]);
        ::close(in[1]);
        // No terminal: sftp asks its askpass helper for the password.
        ::setsid();
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        std::fprintf(stderr, "sftp_startup_bench: cannot hand the commands over\n");
    }
    ::close(in[1]);
    std::string pending;
    double seconds = -1;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        bool found = false;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == last) found = true;
        }
        if (found && seconds < 0) seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Read to the end (not timed): a closed pipe would end the program with SIGPIPE.
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds;
}

struct Series {
    std::vector<double> ms;
    double median() const {
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    double min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--list-once") return listOnce(argv[2], argv[3]);
    int rounds = 15;
    int files = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (flag == "--files") files = std::atoi(argv[i + 1]);
    }
    const std::string port = env("ORBILANE_TEST_SSHD_PORT");
    const std::string user = env("ORBILANE_TEST_SSHD_USER");
    const std::string password = env("ORBILANE_TEST_SSHD_PASSWORD");
    const fs::path home = env("ORBILANE_TEST_SSHD_HOME");
    const auto uid = static_cast<uid_t>(std::atoi(env("ORBILANE_TEST_SSHD_UID")));

    // A phone's camera folder: some folders and a few hundred pictures.
    const fs::path folder = home / "bench-listing";
    fs::remove_all(folder);
    fs::create_directories(folder);
    ::chown(folder.c_str(), uid, uid);
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) names.push_back("Album " + std::to_string(i));
    for (int i = 0; i < files; ++i) names.push_back("IMG_" + std::to_string(20240000 + i) + ".jpg");
    for (const auto& name : names) {
        const auto path = folder / name;
        if (name.starts_with("Album")) {
            fs::create_directory(path);
        } else {
            std::ofstream(path) << name;
        }
        ::chown(path.c_str(), uid, uid);
    }
    // Both sides print folders first, then files by name: the last file closes either listing.
    const std::string last = "IMG_" + std::to_string(20240000 + files - 1) + ".jpg";

    const fs::path local = fs::temp_directory_path() / ("orbilane-listing-bench-" + std::to_string(::getpid()));
    fs::create_directories(local);
    const auto knownHosts = (local / "known_hosts").string();
    const auto askpass = local / "askpass";
    {
        std::ofstream script(askpass);
        script << "#!/bin/sh\nprintf '%s\\n' \"$ORBILANE_BENCH_PASSWORD\"\n";
    }
    fs::permissions(askpass, fs::perms::owner_all);
    ::setenv("ORBILANE_BENCH_PASSWORD", password.c_str(), 1);
    ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);

    char self[4096] = {};
    const auto selfSize = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfSize <= 0) return 1;
    const std::vector<std::string> ours = {self, "--list-once", folder.string(), knownHosts};
    // The same login: password only, the host key taken on trust as ours has it on file.
    const std::vector<std::string> sftp = {"sftp", "-q", "-P", port, "-o", "PreferredAuthentications=password",
                                           "-o", "PubkeyAuthentication=no", "-o", "StrictHostKeyChecking=no",
                                           "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                                           user + "@127.0.0.1"};
    const std::string commands = "cd \"" + folder.string() + "\"\nls -1\nbye\n";

    // One untimed run each: ours files the host key, and both warm the disk cache.
    if (timeUntilLine(ours, last) < 0 || timeUntilLine(sftp, last, commands) < 0) {
        std::fprintf(stderr, "sftp_startup_bench: a warm-up listing failed\n");
        return 1;
    }
    Series oursMs, baseMs;
    std::printf("round   ours  sftp   (ms from start to a listing of %zu entries)\n", names.size());
    for (int round = 0; round < rounds; ++round) {
        double o, b;
        if (round % 2 == 0) {
            o = timeUntilLine(ours, last);
            b = timeUntilLine(sftp, last, commands);
        } else {
            b = timeUntilLine(sftp, last, commands);
            o = timeUntilLine(ours, last);
        }
        if (o < 0 || b < 0) {
            std::fprintf(stderr, "sftp_startup_bench: round %d failed (ours %s, sftp %s)\n", round + 1,
                         o < 0 ? "failed" : "ok", b < 0 ? "failed" : "ok");
            return 1;
        }
        oursMs.ms.push_back(o * 1000);
        baseMs.ms.push_back(b * 1000);
        std::printf("%5d  %5.0f %5.0f\n", round + 1, oursMs.ms.back(), baseMs.ms.back());
        std::fflush(stdout);
    }
    auto line = [](const char* name, const Series& s) {
        std::printf("%-5s median %5.0f ms  (min %5.0f, max %5.0f)\n", name, s.median(), s.min(), s.max());
    };
    line("ours", oursMs);
    line("sftp", baseMs);
    std::printf("ratio start to listing (ours/sftp): %.2f   goal <= 1.3\n", oursMs.median() / baseMs.median());
    fs::remove_all(local);
    fs::remove_all(folder);
    return 0;
}
