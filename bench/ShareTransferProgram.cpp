// A file shared end to end as a whole program, against the bare OpenSSL pump in the same run:
//
//   ours     a file on disk read by an upload task, over TLS on loopback, fetched by the
//            download task of the received share packet, which the share service writes into
//            "<name>.part" in a Downloads folder and moves to its final name
//   batched  bare OpenSSL, one thread per side, 256 KiB reads and writes, discarding what it
//            receives (bench/payload)
//
// Every measurement runs in a fresh process of its own (this program again with --child), so
// that its peak resident memory is its own; the two take turns, the order turning every round.
// Figures: MiB/s and peak RSS, median (min–max) of the rounds, and the ratio ours/batched taken
// round by round. Goals: ratio >= 0.8, peak RSS under 64 MiB.
//
// It binds the payload ports on every address, so run it in a private network namespace:
//   unshare --net -- bash -c 'ip link set lo up && ./build-release/bench/share_transfer_bench'
// It refuses to run while any interface other than loopback exists. Options: --rounds N
// (default 5), --size MiB (default 1024), --dir DIR (where the file and the Downloads folder
// go; default the temporary folder).

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Devices/Device.h"
#include "Core/Network/EventLoopGroup.h"
#include "Core/Network/TlsEngine.h"
#include "Core/Payload/DownloadTask.h"
#include "Core/Payload/PayloadLoopPool.h"
#include "Core/Payload/UploadTask.h"
#include "Core/Utils/FileStreams.h"
#include "MemoryKeychain.h"
#include "Platform/Log.h"
#include "Platform/RunLoopMainQueue.h"
#include "Platform/UserDefaults.h"
#include "Services/Share/ShareService.h"
#include "payload/TlsPumps.h"
#include "payload/TransferProgramSupport.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

using namespace orbilane;
using namespace orbilane::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

struct Measurement {
    bool ok = false;
    double seconds = 0;
    double peakRssMiB = 0;
};

struct UploadEnd : UploadTaskDelegate {
    void uploadTaskFinished(const std::shared_ptr<UploadTask>&, bool success) override {
        ended = true;
        succeeded = success;
    }
    bool ended = false;
    bool succeeded = false;
};

// The phone's upload of `file`, received by the share service into `dir`/Downloads.
Measurement runOurs(const fs::path& file, const fs::path& dir, const Identity& host, const Identity& peer) {
    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    EventLoopGroup writeLoop("bench-write");
    const auto& pool = PayloadLoopPool::shared();
    const fs::path downloads = dir / ("Downloads-" + std::to_string(::getpid()));
    fs::remove_all(downloads);

    auto defaults = std::make_shared<UserDefaults>(dir / ("defaults-" + std::to_string(::getpid()) + ".json"));
    auto device = Device::createOffline(
        DeviceConfiguration::create("bench_phone", defaults, std::make_shared<testing::MemoryKeychain>()));
    device->updatePairingStatus(PairingStatus::Paired);
    ShareService::Environment environment;
    environment.queue = main;
    environment.downloadFolder = [downloads] { return downloads; };
    auto service = ShareService::create(std::move(environment));

    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    const auto start = Clock::now();
    DataPacket outgoing("kdeconnect.share.request", Json{{"filename", "shared.bin"}});
    outgoing.payload = std::make_shared<FileInputStream>(file);
    outgoing.payloadSize = size;
    auto upload = UploadTask::create(outgoing, host, peer.certificate, pool, main);
    if (!upload) return {};
    auto uploadEnd = std::make_shared<UploadEnd>();
    upload->setDelegate(uploadEnd);
    DataPacket incoming("kdeconnect.share.request", Json{{"filename", "shared.bin"}});
    incoming.payloadInfo = upload->payloadInfo();
    incoming.payloadSize = size;
    incoming.downloadTask = DownloadTask::create(incoming, "127.0.0.1", peer, host.certificate, pool,
                                                 writeLoop.context().get_executor(), main);
    if (!incoming.downloadTask) return {};
    service->handleDataPacket(incoming, device, nullptr);
    std::function<void()> poll;
    poll = [&] {
        if (uploadEnd->ended && service->runningDownloads() == 0) return main->stop();
        main->postAfter(std::chrono::milliseconds(5), poll);
    };
    main->post(poll);
    main->run();
    Measurement m;
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.peakRssMiB = peakRssMiB();
    std::error_code ec;
    m.ok = uploadEnd->succeeded && fs::file_size(downloads / "shared.bin", ec) == static_cast<std::uintmax_t>(size);
    fs::remove_all(downloads, ec);
    fs::remove(dir / ("defaults-" + std::to_string(::getpid()) + ".json"), ec);
    return m;
}

Measurement runPump(std::uint64_t size, const Identity& host, const Identity& peer, const std::string& suite) {
    const auto start = Clock::now();
    Measurement m;
    m.ok = bench::runPumpsWith(bench::PumpKind::batched, host, peer, suite, 1, size);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.peakRssMiB = peakRssMiB();
    return m;
}

// --child <ours|batched> <file> <dir> <suite>; prints one line.
int childMain(int argc, char** argv) {
    if (argc < 6) return 2;
    const std::string contender = argv[2];
    const fs::path file = argv[3];
    const fs::path dir = argv[4];
    const Identity host = loadIdentity(dir, "host");
    const Identity peer = loadIdentity(dir, "peer");
    Log::setMinimumLevel(LogLevel::fault);
    bench::payloadPattern();
    Measurement m;
    if (contender == "ours") {
        m = runOurs(file, dir, host, peer);
    } else if (contender == "batched") {
        m = runPump(fs::file_size(file), host, peer, argv[5]);
    } else {
        return 2;
    }
    std::printf("%d %.6f %.3f\n", m.ok ? 1 : 0, m.seconds, m.peakRssMiB);
    std::fflush(stdout);
    std::_Exit(0);
}

Measurement spawnChild(const std::string& self, const std::string& contender, const fs::path& file,
                       const fs::path& dir, const std::string& suite) {
    const std::string output = childOutput(self, {"--child", contender, file.string(), dir.string(), suite});
    Measurement m;
    int ok = 0;
    std::istringstream in(output);
    if (in >> ok >> m.seconds >> m.peakRssMiB) m.ok = ok == 1;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
    if (!onlyLoopbackOrSayHow("share_transfer_bench", argv[0])) return 2;
    int rounds = 5;
    std::uint64_t sizeMiB = 1024;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--size") == 0) sizeMiB = std::max<std::uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    }
    Log::setMinimumLevel(LogLevel::error);
    const fs::path dir = base / ("share-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Identity host = makeIdentity("bench-host");
    const Identity peer = makeIdentity("bench-peer");
    saveIdentity(dir, "host", host);
    saveIdentity(dir, "peer", peer);
    const std::string suite = negotiatedSuite(host, peer);
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    // The shared file: the pumps' pattern, written once.
    const fs::path file = dir / "shared.bin";
    {
        std::ofstream out(file, std::ios::binary);
        for (std::uint64_t written = 0; written < sizeMiB * MiB; written += bench::kPatternSize) {
            out.write(reinterpret_cast<const char*>(bench::payloadPattern()),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(bench::kPatternSize, sizeMiB * MiB - written)));
        }
    }

    std::printf("A %llu MiB file shared end to end over loopback: TLS 1.3 %s, files in %s\n",
                static_cast<unsigned long long>(sizeMiB), suite.c_str(), dir.c_str());
    printLoad("at the start");
    std::printf("ours     file -> upload task -> TLS -> download task -> share service -> .part -> Downloads\n");
    std::printf("batched  bare OpenSSL, 1 thread per side, 256 KiB writes and read-ahead reads, discarding\n");
    std::printf("Each runs in a fresh process; %d rounds, the order turning every round.\n", rounds);

    bool allOk = true;
    std::vector<double> oursRate, baseRate, oursRss, baseRss, ratio;
    for (int round = 0; round < rounds; ++round) {
        Measurement ours, base;
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (turn + round) % 2 == 0;
            Measurement m = spawnChild(self, oursNow ? "ours" : "batched", file, dir, suite);
            if (!m.ok) {
                allOk = false;
                std::fprintf(stderr, "  %s failed in round %d\n", oursNow ? "ours" : "batched", round + 1);
            }
            (oursNow ? ours : base) = m;
        }
        const double size = static_cast<double>(sizeMiB);
        oursRate.push_back(ours.seconds > 0 ? size / ours.seconds : 0);
        baseRate.push_back(base.seconds > 0 ? size / base.seconds : 0);
        oursRss.push_back(ours.peakRssMiB);
        baseRss.push_back(base.peakRssMiB);
        if (baseRate.back() > 0) ratio.push_back(oursRate.back() / baseRate.back());
    }
    std::printf("\n%-22s %28s %24s\n", "", "MiB/s", "peak RSS MiB");
    std::printf("%-22s %28s %24s\n", "ours", show(stats(oursRate), "%.0f").c_str(), show(stats(oursRss), "%.1f").c_str());
    std::printf("%-22s %28s %24s\n", "batched", show(stats(baseRate), "%.0f").c_str(),
                show(stats(baseRss), "%.1f").c_str());
    const Stats r = stats(ratio);
    const Stats rss = stats(oursRss);
    std::printf("%-22s %28s\n", "ours/batched", show(r, "%.3f").c_str());
    std::printf("goal ratio >= 0.8: %s; goal peak RSS under 64 MiB: %.1f MiB (max %.1f), %s\n",
                r.median >= 0.8 ? "met" : "MISSED", rss.median, rss.max, rss.max < 64 ? "met" : "MISSED");
    printLoad("at the end");
    fs::remove_all(dir);
    return allOk ? 0 : 1;
}
