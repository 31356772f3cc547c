// 1 GiB down and up through SftpFileSystem::copy against the test sshd, round by round
// alternating with OpenSSH's own sftp client (batch "get" and "put", key login), which is the
// baseline. Prints MiB/s per round, the median with its spread, ours/baseline each way, and
// this process's peak memory. Needs the sshd of scripts/services-up (scripts/bench starts it).
//
//   sftp_transfer_bench [--rounds N] [--size MiB]

#include "BenchSupport.h"
#include "Files/SftpFileSystem.h"
#include "Platform/RunLoopMainQueue.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orbilane;
using Clock = std::chrono::steady_clock;

namespace {

const char* env(const char* name) { return bench::serviceSetting("sftp_transfer_bench", name); }

struct Series {
    std::vector<double> mibs;
    double median() const {
        auto sorted = mibs;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    double min() const { return mibs.empty() ? 0 : *std::min_element(mibs.begin(), mibs.end()); }
    double max() const { return mibs.empty() ? 0 : *std::max_element(mibs.begin(), mibs.end()); }
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::uint64_t sizeMiB = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (flag == "--size") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const std::string port = env("ORBILANE_TEST_SSHD_PORT");
    const std::string user = env("ORBILANE_TEST_SSHD_USER");
    const std::string password = env("ORBILANE_TEST_SSHD_PASSWORD");
    const fs::path home = env("ORBILANE_TEST_SSHD_HOME");
    const std::string clientKey = env("ORBILANE_TEST_SSHD_CLIENT_KEY");
    const auto uid = static_cast<uid_t>(std::atoi(env("ORBILANE_TEST_SSHD_UID")));

    const fs::path remoteDir = home / "bench";
    fs::create_directories(remoteDir);
    ::chown(remoteDir.c_str(), uid, uid);
    const fs::path local = fs::temp_directory_path() / ("orbilane-sftp-bench-" + std::to_string(::getpid()));
    fs::create_directories(local);
    const std::uint64_t size = sizeMiB << 20;
    {
        std::ofstream out(remoteDir / "source.bin", std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - written)));
        }
    }
    ::chown((remoteDir / "source.bin").c_str(), uid, uid);
    fs::copy_file(remoteDir / "source.bin", local / "upload.bin", fs::copy_options::overwrite_existing);

    auto queue = std::make_shared<RunLoopMainQueue>();
    SftpFileSystem::Parameters parameters;
    parameters.name = "bench";
    parameters.host = "127.0.0.1";
    parameters.port = static_cast<std::uint16_t>(std::atoi(port.c_str()));
    parameters.user = user;
    parameters.password = password;
    parameters.path = remoteDir.string();
    parameters.knownHostsPath = (local / "known_hosts").string();
    parameters.poolSize = 0;
    auto connected = SftpFileSystem::connect(parameters, {nullptr, queue});
    if (!connected) {
        std::fprintf(stderr, "sftp_transfer_bench: cannot connect: %s\n", connected.error().description().c_str());
        return 1;
    }
    auto fileSystem = *connected;
    const auto remote = [&](const std::string& name) { return fileSystem->rootUrl().appendingPathComponent(name, false); };
    const std::vector<std::string> sftp = {"sftp", "-q", "-P", port, "-i", clientKey, "-o", "BatchMode=yes",
                                           "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                           "-b"};
    auto batch = [&](const std::string& commands) {
        const auto file = local / "batch";
        std::ofstream(file) << commands << "\n";
        auto argv = sftp;
        argv.push_back(file.string());
        argv.push_back(user + "@127.0.0.1");
        return bench::runTimed(argv);
    };
    const double mib = static_cast<double>(size) / (1 << 20);
    Series oursDown, oursUp, baseDown, baseUp;
    auto ours = [&](const Url& source, const Url& destination) {
        const auto start = Clock::now();
        auto operation = fileSystem->copy(source, destination);
        operation->waitUntilFinished();
        if (operation->error()) {
            std::fprintf(stderr, "copy failed: %s\n", operation->error()->description().c_str());
            std::exit(1);
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto baseline = [&](const std::string& commands) {
        // The client's own connection is not part of the transfer: a batch that only connects
        // is taken off.
        const double whole = batch(commands);
        const double connecting = batch("pwd");
        if (whole < 0 || connecting < 0) {
            std::fprintf(stderr, "sftp baseline failed\n");
            std::exit(1);
        }
        return std::max(whole - connecting, 1e-6);
    };
    auto clean = [&] {
        fs::remove(local / "download.bin");
        fs::remove(local / "baseline.bin");
        for (const auto& name : {"upload.bin", "baseline-up.bin"}) fs::remove(remoteDir / name);
    };
    std::printf("round  ours-down  sftp-get  ours-up  sftp-put   (MiB/s, %.0f MiB)\n", mib);
    for (int round = 0; round < rounds; ++round) {
        clean();
        double od, bd, ou, bu;
        // Alternate which side goes first.
        if (round % 2 == 0) {
            od = ours(remote("source.bin"), Url::fromFilePath(local / "download.bin"));
            bd = baseline("get " + (remoteDir / "source.bin").string() + " " + (local / "baseline.bin").string());
            ou = ours(Url::fromFilePath(local / "upload.bin"), remote("upload.bin"));
            bu = baseline("put " + (local / "upload.bin").string() + " " + (remoteDir / "baseline-up.bin").string());
        } else {
            bd = baseline("get " + (remoteDir / "source.bin").string() + " " + (local / "baseline.bin").string());
            od = ours(remote("source.bin"), Url::fromFilePath(local / "download.bin"));
            bu = baseline("put " + (local / "upload.bin").string() + " " + (remoteDir / "baseline-up.bin").string());
            ou = ours(Url::fromFilePath(local / "upload.bin"), remote("upload.bin"));
        }
        oursDown.mibs.push_back(mib / od);
        baseDown.mibs.push_back(mib / bd);
        oursUp.mibs.push_back(mib / ou);
        baseUp.mibs.push_back(mib / bu);
        std::printf("%5d  %9.0f  %8.0f  %7.0f  %8.0f\n", round + 1, oursDown.mibs.back(), baseDown.mibs.back(),
                    oursUp.mibs.back(), baseUp.mibs.back());
        std::fflush(stdout);
    }
    clean();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto line = [](const char* name, const Series& s) {
        std::printf("%-10s median %6.0f MiB/s  (min %4.0f, max %4.0f)\n", name, s.median(), s.min(), s.max());
    };
    line("ours-down", oursDown);
    line("sftp-get", baseDown);
    line("ours-up", oursUp);
    line("sftp-put", baseUp);
    std::printf("ratio down (ours/sftp): %.2f   goal >= 1.0\n", oursDown.median() / baseDown.median());
    std::printf("ratio up   (ours/sftp): %.2f   goal >= 1.0\n", oursUp.median() / baseUp.median());
    std::printf("peak RSS: %.1f MiB   goal < 64\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    fileSystem.reset();
    fs::remove_all(local);
    fs::remove_all(remoteDir);
    return 0;
}
