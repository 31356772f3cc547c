// Payload transfers as whole programs, each figure a ratio against a baseline measured in the
// same run. Every measurement runs in a fresh process of its own (this program started again
// with --child), so that its CPU time and peak resident memory are its own; within each round
// the contenders take turns, and each figure is the median of the rounds with their range.
//
//   ours       upload tasks serving a generated payload, download tasks fetching it into a
//              stream that discards, on the process's payload pool (both sides in one process)
//   batched    bare OpenSSL, one thread per side, 256 KiB reads and writes (bench/payload)
//   pipelined  bare OpenSSL, an encrypting and a socket thread per side (bench/payload)
//
// Figures: one payload's MiB/s, CPU seconds per GiB (both sides) and peak RSS against both
// pumps; four concurrent payloads against one; the first byte of a payload started behind
// three running ones against one started alone; peak RSS of eight concurrent payloads.
//
// It binds the payload ports on every address, so run it in a private network namespace:
//   unshare --net -- bash -c 'ip link set lo up && ./build-release/bench/payload_transfer_bench'
// (unshare --map-root-user --net when not root); scripts/bench does. It refuses to run while
// any interface other than loopback exists. Options: --rounds N (default 7), --sizes MiB,...
// (default 1024,4096), --figures one,four,firstbyte,eight (default all).

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Network/EventLoopGroup.h"
#include "Core/Network/TlsEngine.h"
#include "Core/Payload/DownloadTask.h"
#include "Core/Payload/PayloadLoopPool.h"
#include "Core/Payload/UploadTask.h"
#include "Core/Utils/Streams.h"
#include "Platform/Log.h"
#include "Platform/RunLoopMainQueue.h"
#include "payload/TlsPumps.h"
#include "payload/TransferProgramSupport.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace orbilane;
using namespace orbilane::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr double GiB = 1024.0 * 1024 * 1024;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// MARK: - Ours

// `size` bytes copied out of the pumps' 1 MiB pattern: the one copy a file's page cache costs.
class PatternInputStream final : public InputStream {
public:
    explicit PatternInputStream(std::uint64_t size) : size_(size) {}
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        if (!open_) return -1;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, size_ - position_));
        const std::uint8_t* pattern = bench::payloadPattern();
        for (std::size_t done = 0; done < count;) {
            const std::size_t offset = (position_ + done) % bench::kPatternSize;
            const std::size_t n = std::min(count - done, bench::kPatternSize - offset);
            std::memcpy(buffer + done, pattern + offset, n);
            done += n;
        }
        position_ += count;
        return static_cast<std::ptrdiff_t>(count);
    }
    bool hasBytesAvailable() const override { return open_ && position_ < size_; }
    std::optional<std::string> streamError() const override { return std::nullopt; }

private:
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    bool open_ = false;
};

// Discards, counting, and notes when the first byte came.
class CountingOutputStream final : public OutputStream {
public:
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    std::ptrdiff_t write(const std::uint8_t*, std::size_t length) override {
        if (!open_) return -1;
        if (count_.load(std::memory_order_relaxed) == 0 && length > 0) {
            firstByte_.store(Clock::now().time_since_epoch().count());
            firstByte_.notify_all();
        }
        count_.fetch_add(length, std::memory_order_relaxed);
        return static_cast<std::ptrdiff_t>(length);
    }
    bool hasSpaceAvailable() const override { return open_; }
    std::optional<std::string> streamError() const override { return std::nullopt; }

    std::uint64_t count() const { return count_.load(); }
    Clock::time_point waitForFirstByte() const {
        firstByte_.wait(0);
        return Clock::time_point(Clock::duration(firstByte_.load()));
    }

private:
    bool open_ = false;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<Clock::rep> firstByte_{0};
};

struct Recorder : UploadTaskDelegate, DownloadTaskDelegate {
    Recorder(RunLoopMainQueue& queue, int expected) : queue(queue), expected(expected) {}
    void uploadTaskFinished(const std::shared_ptr<UploadTask>&, bool success) override { record(success); }
    void downloadTaskFinished(const std::shared_ptr<PayloadDownload>&, bool success) override { record(success); }
    void record(bool success) {
        allSucceeded = allSucceeded && success;
        if (++done == expected) queue.stop();
    }
    RunLoopMainQueue& queue;
    int expected;
    int done = 0;
    bool allSucceeded = true;
};

struct Transfer {
    std::shared_ptr<UploadTask> upload;
    std::shared_ptr<DownloadTask> download;
    std::shared_ptr<CountingOutputStream> sink = std::make_shared<CountingOutputStream>();
};

// Both ends of one transfer, the download not yet started.
std::optional<Transfer> prepareTransfer(std::uint64_t size, const Identity& host, const Identity& peer,
                                        const std::shared_ptr<RunLoopMainQueue>& main, EventLoopGroup& writeLoop,
                                        const std::shared_ptr<Recorder>& recorder) {
    const auto& pool = PayloadLoopPool::shared();
    Transfer transfer;
    DataPacket outgoing("kdeconnect.share.request", Json::object());
    outgoing.payload = std::make_shared<PatternInputStream>(size);
    outgoing.payloadSize = static_cast<std::int64_t>(size);
    transfer.upload = UploadTask::create(outgoing, host, peer.certificate, pool, main);
    if (!transfer.upload) return std::nullopt;
    DataPacket incoming("kdeconnect.share.request", Json::object());
    incoming.payloadInfo = transfer.upload->payloadInfo();
    incoming.payloadSize = static_cast<std::int64_t>(size);
    transfer.download = DownloadTask::create(incoming, "127.0.0.1", peer, host.certificate, pool,
                                             writeLoop.context().get_executor(), main);
    if (!transfer.download) return std::nullopt;
    if (recorder) {
        transfer.upload->setDelegate(recorder);
        transfer.download->setDelegate(recorder);
    }
    return transfer;
}

struct Measurement {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;
    double peakRssMiB = 0;
    double firstByteMs = 0;
};

Measurement runOurs(int count, std::uint64_t size, const Identity& host, const Identity& peer) {
    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    EventLoopGroup writeLoop("bench-write");
    PayloadLoopPool::shared();
    auto recorder = std::make_shared<Recorder>(*main, 2 * count);
    std::vector<Transfer> transfers;

    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto transfer = prepareTransfer(size, host, peer, main, writeLoop, recorder);
        if (!transfer) return {};
        transfers.push_back(std::move(*transfer));
    }
    for (auto& transfer : transfers) transfer.download->start(transfer.sink);
    main->run();
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Measurement m;
    m.ok = recorder->allSucceeded;
    for (const auto& transfer : transfers) m.ok = m.ok && transfer.sink->count() == size;
    m.seconds = elapsed;
    m.cpuSeconds = cpuSeconds() - cpuBefore;
    m.peakRssMiB = peakRssMiB();
    return m;
}

// The first byte of one payload whose download starts while `running` others move.
Measurement runFirstByte(int running, const Identity& host, const Identity& peer) {
    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    EventLoopGroup writeLoop("bench-write");
    PayloadLoopPool::shared();
    // What the first transfer of a process pays once is no part of either figure.
    {
        auto recorder = std::make_shared<Recorder>(*main, 2);
        auto warmUp = prepareTransfer(MiB, host, peer, main, writeLoop, recorder);
        if (!warmUp) return {};
        warmUp->download->start(warmUp->sink);
        main->run();
        main->restart();
    }
    std::vector<Transfer> transfers;
    // Far more than they move before the probe ends.
    for (int i = 0; i < running; ++i) {
        auto transfer = prepareTransfer(64 * 1024 * MiB, host, peer, main, writeLoop, nullptr);
        if (!transfer) return {};
        transfer->download->start(transfer->sink);
        transfers.push_back(std::move(*transfer));
    }
    // The probe waits until every other transfer is in full flow.
    for (const auto& transfer : transfers) {
        while (transfer.sink->count() < 64 * MiB) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto probe = prepareTransfer(MiB, host, peer, main, writeLoop, nullptr);
    if (!probe) return {};
    const auto start = Clock::now();
    probe->download->start(probe->sink);
    const auto firstByte = probe->sink->waitForFirstByte();

    Measurement m;
    m.ok = true;
    m.firstByteMs = std::chrono::duration<double, std::milli>(firstByte - start).count();
    for (auto& transfer : transfers) {
        transfer.download->close();
        transfer.upload->close();
    }
    probe->download->close();
    probe->upload->close();
    return m;
}

Measurement runPumpChild(bench::PumpKind kind, int count, std::uint64_t size, const Identity& host,
                         const Identity& peer, const std::string& suite) {
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    Measurement m;
    m.ok = bench::runPumpsWith(kind, host, peer, suite, count, size);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpuSeconds = cpuSeconds() - cpuBefore;
    m.peakRssMiB = peakRssMiB();
    return m;
}

// --child <contender> <count> <size MiB> <identity dir> <suite>; prints one line.
int childMain(int argc, char** argv) {
    if (argc < 7) return 2;
    const std::string contender = argv[2];
    const int count = std::atoi(argv[3]);
    const std::uint64_t size = std::strtoull(argv[4], nullptr, 10) * MiB;
    const Identity host = loadIdentity(argv[5], "host");
    const Identity peer = loadIdentity(argv[5], "peer");
    const std::string suite = argv[6];
    Log::setMinimumLevel(LogLevel::fault);
    bench::payloadPattern();

    Measurement m;
    if (contender == "ours") {
        m = runOurs(count, size, host, peer);
    } else if (contender == "firstbyte") {
        m = runFirstByte(count, host, peer);
    } else if (contender == "batched") {
        m = runPumpChild(bench::PumpKind::batched, count, size, host, peer, suite);
    } else if (contender == "pipelined") {
        m = runPumpChild(bench::PumpKind::pipelined, count, size, host, peer, suite);
    } else {
        return 2;
    }
    std::printf("%d %.6f %.6f %.3f %.4f\n", m.ok ? 1 : 0, m.seconds, m.cpuSeconds, m.peakRssMiB, m.firstByteMs);
    std::fflush(stdout);
    // The pools' threads may still hold sockets: leave without tearing them down.
    std::_Exit(0);
}

// MARK: - The parent: rounds, medians, ratios

struct Run {
    std::string contender;
    int count;
    std::uint64_t sizeMiB;
};

struct Context {
    std::string self;
    std::string identityDir;
    std::string suite;
};

Measurement spawnChild(const Context& context, const Run& run) {
    const std::string output =
        childOutput(context.self, {"--child", run.contender, std::to_string(run.count), std::to_string(run.sizeMiB),
                                   context.identityDir, context.suite});
    Measurement m;
    int ok = 0;
    std::istringstream in(output);
    if (in >> ok >> m.seconds >> m.cpuSeconds >> m.peakRssMiB >> m.firstByteMs) m.ok = ok == 1;
    return m;
}

// One measurement per contender and round, the contenders' order turning every round.
using Results = std::map<std::string, std::vector<Measurement>>;

Results runRounds(const Context& context, const std::vector<std::pair<std::string, Run>>& runs, int rounds,
                  bool& allOk) {
    Results results;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const auto& [label, run] = runs[(i + static_cast<std::size_t>(round)) % runs.size()];
            Measurement m = spawnChild(context, run);
            if (!m.ok) {
                allOk = false;
                std::fprintf(stderr, "  %s failed in round %d\n", label.c_str(), round + 1);
            }
            results[label].push_back(m);
        }
    }
    return results;
}

double throughput(const Measurement& m, const Run& run) {
    return m.seconds > 0 ? static_cast<double>(run.count) * static_cast<double>(run.sizeMiB) / m.seconds : 0;
}

double cpuPerGiB(const Measurement& m, const Run& run) {
    const double gib = static_cast<double>(run.count) * static_cast<double>(run.sizeMiB) * MiB / GiB;
    return gib > 0 ? m.cpuSeconds / gib : 0;
}

std::vector<double> column(const std::vector<Measurement>& ms, const std::function<double(const Measurement&)>& f) {
    std::vector<double> values;
    for (const auto& m : ms) values.push_back(f(m));
    return values;
}

// Per-round ratios of two contenders' figures.
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& base) {
    std::vector<double> values;
    for (std::size_t i = 0; i < std::min(ours.size(), base.size()); ++i) {
        if (base[i] > 0) values.push_back(ours[i] / base[i]);
    }
    return values;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
    if (!onlyLoopbackOrSayHow("payload_transfer_bench", argv[0])) return 2;
    int rounds = 7;
    std::vector<std::uint64_t> sizes = {1024, 4096};
    std::string figures = "one,four,firstbyte,eight";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--figures") == 0) figures = argv[i + 1];
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--sizes") == 0) {
            sizes.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
        }
    }

    Log::setMinimumLevel(LogLevel::error);
    const auto dir = std::filesystem::temp_directory_path() / ("payload-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Identity host = makeIdentity("bench-host");
    const Identity peer = makeIdentity("bench-peer");
    saveIdentity(dir, "host", host);
    saveIdentity(dir, "peer", peer);
    Context context{std::filesystem::read_symlink("/proc/self/exe").string(), dir.string(), negotiatedSuite(host, peer)};

    std::printf("Payload transfers over loopback: TLS 1.3 %s, %d processors, payload pool of %zu threads\n",
                context.suite.c_str(), usableProcessors(),
                static_cast<std::size_t>(std::clamp(usableProcessors(), 2, 8)));
    printLoad("at the start");
    std::printf("ours       upload task -> download task in one process, discarding stream\n");
    std::printf("batched    bare OpenSSL, 1 thread per side, 256 KiB writes and read-ahead reads\n");
    std::printf("pipelined  bare OpenSSL, an encrypting and a socket thread per side, 256 KiB chunks\n");
    std::printf("Each contender runs in a fresh process; %d rounds, the order turning every round.\n", rounds);
    std::printf("Figures: median (min–max) of the rounds; ratios are taken round by round.\n");
    bool allOk = true;
    auto wanted = [&](const std::string& figure) {
        std::istringstream list(figures);
        for (std::string item; std::getline(list, item, ',');) {
            if (item == figure) return true;
        }
        return false;
    };

    // One payload against both pumps.
    for (std::uint64_t size : wanted("one") ? sizes : std::vector<std::uint64_t>{}) {
        const std::vector<std::pair<std::string, Run>> runs = {
            {"ours", {"ours", 1, size}}, {"batched", {"batched", 1, size}}, {"pipelined", {"pipelined", 1, size}}};
        Results results = runRounds(context, runs, rounds, allOk);
        std::printf("\nOne %llu MiB payload%34s%22s%18s\n", static_cast<unsigned long long>(size), "MiB/s", "CPU s/GiB",
                    "peak RSS MiB");
        std::map<std::string, std::vector<double>> rate;
        std::map<std::string, std::vector<double>> cpu;
        for (const auto& [label, run] : runs) {
            rate[label] = column(results[label], [&](const Measurement& m) { return throughput(m, run); });
            cpu[label] = column(results[label], [&](const Measurement& m) { return cpuPerGiB(m, run); });
            const auto rss = column(results[label], [](const Measurement& m) { return m.peakRssMiB; });
            std::printf("  %-28s %26s %21s %21s\n", label.c_str(), show(stats(rate[label]), "%.0f").c_str(),
                        show(stats(cpu[label]), "%.2f").c_str(), show(stats(rss), "%.1f").c_str());
        }
        for (const char* base : {"batched", "pipelined"}) {
            const Stats r = stats(ratios(rate["ours"], rate[base]));
            const Stats c = stats(ratios(cpu["ours"], cpu[base]));
            std::printf("  ours/%-23s %26s %21s", base, show(r, "%.3f").c_str(), show(c, "%.3f").c_str());
            if (std::strcmp(base, "pipelined") == 0) std::printf("   goal MiB/s >= 0.9: %s", verdict(r.median >= 0.9));
            std::printf("\n");
        }
        const Stats ourCpu = stats(cpu["ours"]);
        std::printf("  goal: CPU s/GiB no worse than before (about 1.4, both sides): %.2f, %s\n", ourCpu.median,
                    verdict(ourCpu.median <= 1.4));
        std::fflush(stdout);
    }

    // Four at once against one.
    if (wanted("four")) {
        const std::vector<std::pair<std::string, Run>> runs = {{"ours x1", {"ours", 1, 256}},
                                                               {"ours x4", {"ours", 4, 256}},
                                                               {"pipelined x1", {"pipelined", 1, 256}},
                                                               {"pipelined x4", {"pipelined", 4, 256}}};
        Results results = runRounds(context, runs, rounds, allOk);
        std::printf("\nFour concurrent 256 MiB payloads%21s%22s%18s\n", "MiB/s (all)", "CPU s/GiB", "peak RSS MiB");
        std::map<std::string, std::vector<double>> rate;
        for (const auto& [label, run] : runs) {
            rate[label] = column(results[label], [&](const Measurement& m) { return throughput(m, run); });
            const auto cpu = column(results[label], [&](const Measurement& m) { return cpuPerGiB(m, run); });
            const auto rss = column(results[label], [](const Measurement& m) { return m.peakRssMiB; });
            std::printf("  %-28s %26s %21s %21s\n", label.c_str(), show(stats(rate[label]), "%.0f").c_str(),
                        show(stats(cpu), "%.2f").c_str(), show(stats(rss), "%.1f").c_str());
        }
        const Stats scaling = stats(ratios(rate["ours x4"], rate["ours x1"]));
        std::printf("  %-28s %26s   goal >= 2.5: %s\n", "ours x4 / ours x1", show(scaling, "%.3f").c_str(),
                    verdict(scaling.median >= 2.5));
        std::printf("  %-28s %26s\n", "pipelined x4 / pipelined x1",
                    show(stats(ratios(rate["pipelined x4"], rate["pipelined x1"])), "%.3f").c_str());
        std::printf("  %-28s %26s\n", "ours x4 / pipelined x4",
                    show(stats(ratios(rate["ours x4"], rate["pipelined x4"])), "%.3f").c_str());
        std::fflush(stdout);
    }

    // The first byte behind three running payloads, against one started alone.
    if (wanted("firstbyte")) {
        const std::vector<std::pair<std::string, Run>> runs = {{"alone", {"firstbyte", 0, 1}},
                                                               {"behind three", {"firstbyte", 3, 1}}};
        Results results = runRounds(context, runs, rounds, allOk);
        std::printf("\nFirst byte of a payload, from its download's start%13s\n", "ms");
        std::map<std::string, std::vector<double>> ms;
        for (const auto& [label, run] : runs) {
            ms[label] = column(results[label], [](const Measurement& m) { return m.firstByteMs; });
            std::printf("  %-28s %26s\n", label.c_str(), show(stats(ms[label]), "%.2f").c_str());
        }
        const Stats behind = stats(ms["behind three"]);
        std::printf("  %-28s %26s\n", "behind three / alone", show(stats(ratios(ms["behind three"], ms["alone"])), "%.2f").c_str());
        std::printf("  goal: under 10 ms behind three: %.2f ms, %s\n", behind.median, verdict(behind.median < 10));
        std::fflush(stdout);
    }

    // Memory with eight at once.
    if (wanted("eight")) {
        const std::vector<std::pair<std::string, Run>> runs = {{"ours x8", {"ours", 8, 128}},
                                                               {"pipelined x8", {"pipelined", 8, 128}}};
        Results results = runRounds(context, runs, rounds, allOk);
        std::printf("\nEight concurrent 128 MiB payloads%20s%22s%18s\n", "MiB/s (all)", "CPU s/GiB", "peak RSS MiB");
        std::map<std::string, std::vector<double>> rss;
        for (const auto& [label, run] : runs) {
            const auto rate = column(results[label], [&](const Measurement& m) { return throughput(m, run); });
            const auto cpu = column(results[label], [&](const Measurement& m) { return cpuPerGiB(m, run); });
            rss[label] = column(results[label], [](const Measurement& m) { return m.peakRssMiB; });
            std::printf("  %-28s %26s %21s %21s\n", label.c_str(), show(stats(rate), "%.0f").c_str(),
                        show(stats(cpu), "%.2f").c_str(), show(stats(rss[label]), "%.1f").c_str());
        }
        const Stats ours = stats(rss["ours x8"]);
        std::printf("  %-28s %70s\n", "ours/pipelined (peak RSS)",
                    show(stats(ratios(rss["ours x8"], rss["pipelined x8"])), "%.3f").c_str());
        std::printf("  goal: peak RSS under 64 MiB: %.1f MiB (max %.1f), %s\n", ours.median, ours.max,
                    verdict(ours.max < 64));
    }

    printLoad("at the end");
    std::filesystem::remove_all(dir);
    return allOk ? 0 : 1;
}
