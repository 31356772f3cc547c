// The LAN transport between two hosts in private network namespaces (veth pair, 10.77.0.0/24):
// from the announcement of one host to an Open link on both sides, and on to Paired when the
// other side accepts at once; and what one idle provider costs in CPU time per minute.
//
// Goals: Open within 100 ms of the announcement on an idle machine; an idle provider under
// 0.1 % of a core (60 ms of CPU time per minute).
//
// The namespaces are made here (root, or CAP_SYS_ADMIN, needed; otherwise the benchmarks are
// skipped) and every packet stays inside them.

#include "LanBenchSupport.h"
#include "Platform/RunLoopMainQueue.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

using namespace orbilane;
using namespace orbilane::bench;
using testing::ScopedNetns;

namespace {

namespace fs = std::filesystem;

void BM_LanAnnouncementToOpenAndPaired(benchmark::State& state) {
    auto* net = network();
    if (!net) {
        state.SkipWithError("network namespaces are not available here");
        return;
    }
    Log::setMinimumLevel(LogLevel::error);
    ScopedNetns insideA(net->host(0));
    auto queue = std::make_shared<RunLoopMainQueue>();
    auto previous = MainQueue::main();
    MainQueue::setMain(queue);
    double openTotal = 0, pairedTotal = 0;
    for (auto _ : state) {
        Round round(*net, *queue, true, true, [](const Host& host) { return host.paired.has_value(); },
                    std::chrono::seconds(10));
        const auto& a = round.a;
        const auto& b = round.b;
        if (!a->open || !b->open || !a->paired || !b->paired) {
            state.SkipWithError("the hosts did not link and pair within 10 s");
            break;
        }
        const auto open = std::max(*a->open, *b->open) - round.announced;
        const auto paired = std::max(*a->paired, *b->paired) - round.announced;
        state.SetIterationTime(std::chrono::duration<double>(paired).count());
        openTotal += std::chrono::duration<double, std::milli>(open).count();
        pairedTotal += std::chrono::duration<double, std::milli>(paired).count();
        round.end();
    }
    const double n = static_cast<double>(state.iterations() ? state.iterations() : 1);
    state.counters["open_ms"] = openTotal / n;
    state.counters["paired_ms"] = pairedTotal / n;
    MainQueue::setMain(previous);
}
BENCHMARK(BM_LanAnnouncementToOpenAndPaired)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One provider with its services open and the real netlink path monitor, left alone.
void BM_LanIdleProviderCpu(benchmark::State& state) {
    auto* net = network();
    if (!net) {
        state.SkipWithError("network namespaces are not available here");
        return;
    }
    Log::setMinimumLevel(LogLevel::error);
    ScopedNetns insideA(net->host(0));
    auto queue = std::make_shared<RunLoopMainQueue>();
    auto previous = MainQueue::main();
    MainQueue::setMain(queue);
    std::string path = (fs::temp_directory_path() / "orbilane-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(path.data()) ? fs::path(path) : fs::temp_directory_path();
    auto config = std::make_shared<Configuration>(
        std::make_shared<UserDefaults>(), Configuration::Environment{std::make_shared<FileKeychain>(dir), nullptr, nullptr});
    (void)config->hostCertificate();
    ConnectionProvider::Environment env;
    env.startMdns = [](MDNSDiscoveryProvider&, std::uint16_t) {};
    auto provider = ConnectionProvider::create(config, std::move(env));
    provider->start();
    // Let it open its services and announce before measuring.
    queue->postAfter(std::chrono::milliseconds(500), [&] { queue->stop(); });
    queue->run();
    queue->restart();
    const auto idle = std::chrono::seconds(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        queue->postAfter(idle, [&] { queue->stop(); });
        queue->run();
        queue->restart();
        cpu = processCpuSeconds() - before;
    }
    const double perMinute = cpu * 60.0 / static_cast<double>(idle.count());
    state.counters["cpu_ms_per_minute"] = perMinute * 1000.0;
    state.counters["percent_of_a_core"] = perMinute / 60.0 * 100.0;
    state.counters["started"] = provider->isStarted() ? 1 : 0;
    provider->dispose();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    MainQueue::setMain(previous);
}
BENCHMARK(BM_LanIdleProviderCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
