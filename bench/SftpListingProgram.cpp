// A folder of 100,000 files on the test sshd, listed through SftpFileSystem::load (the listing
// the file browser shows, sorted, each entry an item) round by round alternating with OpenSSH's
// own sftp client listing it with "ls -1" (batch, key login), which is the baseline. Prints the
// seconds of each round, the means with their spread, ours/baseline, and what one listed item
// costs: the heap bytes the items of the listing hold (and the resident memory they add) over
// the number of items. Needs the sshd of scripts/services-up (scripts/bench starts it).
//
//   sftp_listing_bench [--rounds N] [--files N]

#include "AttackFigures.h"
#include "BenchSupport.h"
#include "Files/SftpFileSystem.h"
#include "Platform/RunLoopMainQueue.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orbilane;
using Clock = std::chrono::steady_clock;

namespace {

const char* env(const char* name) { return bench::serviceSetting("sftp_listing_bench", name); }

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::size_t files = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const std::string port = env("ORBILANE_TEST_SSHD_PORT");
    const std::string user = env("ORBILANE_TEST_SSHD_USER");
    const std::string password = env("ORBILANE_TEST_SSHD_PASSWORD");
    const fs::path home = env("ORBILANE_TEST_SSHD_HOME");
    const std::string clientKey = env("ORBILANE_TEST_SSHD_CLIENT_KEY");
    const auto uid = static_cast<uid_t>(std::atoi(env("ORBILANE_TEST_SSHD_UID")));

    // Names as a phone's camera folder has them.
    const fs::path remoteDir = home / "bench-listing";
    fs::create_directories(remoteDir);
    ::chown(remoteDir.c_str(), uid, uid);
    for (std::size_t i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "IMG_20231218_%06zu.jpg", i);
        const int fd = ::open((remoteDir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    const fs::path local = fs::temp_directory_path() / ("orbilane-sftp-listing-" + std::to_string(::getpid()));
    fs::create_directories(local);

    auto queue = std::make_shared<RunLoopMainQueue>();
    std::thread loop([&] { queue->run(); });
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
        std::fprintf(stderr, "sftp_listing_bench: cannot connect: %s\n", connected.error().description().c_str());
        return 1;
    }
    auto fileSystem = *connected;

    const std::vector<std::string> sftp = {"sftp", "-q", "-P", port, "-i", clientKey, "-o", "BatchMode=yes",
                                           "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                           "-b"};
    auto batch = [&](const std::string& commands) {
        const auto file = local / "batch";
        std::ofstream(file) << commands << "\n";
        auto args = sftp;
        args.push_back(file.string());
        args.push_back(user + "@127.0.0.1");
        return bench::runTimed(args);
    };
    // The items of the last listing, kept until the next one, as the browser keeps them.
    FileSystem::Items held;
    double heapPerItem = 0, residentPerItem = 0;
    auto ours = [&] {
        held.clear();
        held.shrink_to_fit();
        ::malloc_trim(0);
        const auto heapBefore = ::mallinfo2().uordblks;
        const double residentBefore = bench::statusKiB("VmRSS:");
        std::promise<FileSystem::Items> listed;
        const auto start = Clock::now();
        fileSystem->load(fileSystem->rootUrl(), [&](Result<FileSystem::Items, FileError> items, std::optional<std::int64_t>) {
            listed.set_value(items ? std::move(*items) : FileSystem::Items{});
        });
        held = listed.get_future().get();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (held.size() != files) {
            std::fprintf(stderr, "listed %zu of %zu files\n", held.size(), files);
            std::exit(1);
        }
        ::malloc_trim(0);
        heapPerItem = static_cast<double>(::mallinfo2().uordblks - heapBefore) / static_cast<double>(files);
        residentPerItem = (bench::statusKiB("VmRSS:") - residentBefore) * 1024.0 / static_cast<double>(files);
        return seconds;
    };
    auto baseline = [&] {
        const double whole = batch("ls -1 " + remoteDir.string());
        const double connecting = batch("pwd");
        if (whole < 0 || connecting < 0) {
            std::fprintf(stderr, "sftp baseline failed\n");
            std::exit(1);
        }
        return std::max(whole - connecting, 1e-6);
    };

    std::vector<double> oursSeconds, baseSeconds;
    std::printf("round  ours (s)  sftp ls -1 (s)   (%zu files)\n", files);
    for (int round = 0; round < rounds; ++round) {
        double o, b;
        if (round % 2 == 0) {
            o = ours();
            b = baseline();
        } else {
            b = baseline();
            o = ours();
        }
        oursSeconds.push_back(o);
        baseSeconds.push_back(b);
        std::printf("%5d  %8.3f  %14.3f\n", round + 1, o, b);
        std::fflush(stdout);
    }
    const auto os = bench::spreadOf(oursSeconds), bs = bench::spreadOf(baseSeconds);
    std::printf("ours       mean %.3f s (min %.3f, max %.3f)\n", os.mean, os.min, os.max);
    std::printf("sftp ls -1 mean %.3f s (min %.3f, max %.3f)\n", bs.mean, bs.min, bs.max);
    std::printf("ratio ours/sftp: %.2f   goal <= 2\n", bs.mean > 0 ? os.mean / bs.mean : 0);
    std::printf("per listed item: %.0f bytes of heap, %.0f bytes resident   goal < 300\n", heapPerItem, residentPerItem);
    held.clear();
    fileSystem.reset();
    queue->stop();
    loop.join();
    fs::remove_all(local);
    fs::remove_all(remoteDir);
    return 0;
}
