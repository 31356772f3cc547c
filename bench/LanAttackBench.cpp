// A legitimate peer's time from announcement to Open on both sides while a hostile address on
// the LAN attacks the host it links to: 64 streams that connect and say nothing (reopened as
// soon as they are closed), and 10,000 forged announcements a second, each with a new device
// id, that point at listeners of the hostile address which accept and never answer. Quiet and
// attacked rounds alternate, with fresh hosts each round; the result is the ratio of the mean
// attacked time to the mean quiet one, with each kind's spread (slowest minus fastest).
//
// Goal: ratio <= 2.
//
// Everything runs in the private network of the LAN benchmarks (LanBenchSupport.h), the
// hostile address being a second address of host 1.
//
// And the host's peak memory under the unread-replies attack, measured by its own program
// (UnreadRepliesProgram.cpp), which this one runs. Goal: under 64 MiB.
//
// And the hostile-line attack (HostileLineProgram.cpp, run the same way): an unpaired peer
// sending 16 MiB lines of empty JSON objects. Goals: the host's peak memory under 64 MiB over
// its idle figure, and a legitimate peer's time to Open at most twice its quiet time.

#include "AttackFigures.h"
#include "LanBenchSupport.h"
#include "RawLanTraffic.h"
#include "fakes/MemoryKeychain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace orbilane;
using namespace orbilane::bench;
using testing::ScopedNetns;

namespace {

constexpr const char* hostileAddress = "10.77.0.66";
constexpr std::uint16_t firstSinkPort = 1750;
constexpr int sinkPorts = 6;

// The attack, running from construction to destruction.
struct Attack {
    std::vector<std::unique_ptr<testing::TcpCatcher>> sinks;
    std::unique_ptr<testing::SilentStreams> streams;
    std::unique_ptr<testing::DatagramFlood> flood;

    Attack(const testing::NetnsNetwork& net, const std::vector<std::string>& announcements) {
        for (int i = 0; i < sinkPorts; ++i) {
            sinks.push_back(std::make_unique<testing::TcpCatcher>(net.host(1), firstSinkPort + i, hostileAddress));
        }
        streams = std::make_unique<testing::SilentStreams>(net.host(1), hostileAddress, net.address(0),
                                                           ConnectionProvider::minTcpPort, 64);
        flood = std::make_unique<testing::DatagramFlood>(
            net.host(1), hostileAddress, net.address(0), ConnectionProvider::udpPort,
            [&announcements](std::size_t n) { return announcements[n % announcements.size()]; }, 10000);
    }
};

void BM_LanOpenUnderAttack(benchmark::State& state) {
    auto* net = network();
    if (!net) {
        state.SkipWithError("network namespaces are not available here");
        return;
    }
    Log::setMinimumLevel(LogLevel::fault);
    // A second address of host 1 for the attacker (there already after an earlier run).
    (void)net->host(1).exec({"ip", "addr", "add", std::string(hostileAddress) + "/24", "dev",
                             testing::NetnsNetwork::interfaceName});
    ScopedNetns insideA(net->host(0));
    auto queue = std::make_shared<RunLoopMainQueue>();
    auto previous = MainQueue::main();
    MainQueue::setMain(queue);

    // A thousand forged announcements, sent round and round.
    std::vector<std::string> announcements;
    {
        auto forger = std::make_shared<Configuration>(
            std::make_shared<UserDefaults>(),
            Configuration::Environment{std::make_shared<testing::MemoryKeychain>(), nullptr, nullptr});
        for (int i = 0; i < 1000; ++i) {
            Json extra{{"deviceId", "forged_" + std::to_string(i)}, {"tcpPort", firstSinkPort + i % sinkPorts}};
            announcements.push_back(DataPacket::identityPacket(extra, *forger).serialize().value());
        }
    }

    const int rounds = static_cast<int>(state.range(0));
    std::vector<double> quiet, attacked;
    for (auto _ : state) {
        for (int round = 0; round < 2 * rounds; ++round) {
            const bool underAttack = round % 2 == 1;
            std::unique_ptr<Attack> attack;
            if (underAttack) attack = std::make_unique<Attack>(*net, announcements);
            // Without the subnet sweep: sixteen hosts' sweeps would fill the kernel's neighbour table.
            Round attempt(*net, *queue, false, false, [](const Host& host) { return host.open.has_value(); },
                          std::chrono::seconds(30));
            const auto& a = attempt.a;
            const auto& b = attempt.b;
            if (!a->open || !b->open) {
                state.SkipWithError(underAttack ? "the peer did not link within 30 s under attack"
                                                : "the peer did not link within 30 s");
                break;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(std::max(*a->open, *b->open) - attempt.announced).count();
            (underAttack ? attacked : quiet).push_back(ms);
            attempt.end();
            attack.reset();
        }
    }
    const auto q = spreadOf(quiet);
    const auto h = spreadOf(attacked);
    state.counters["quiet_open_ms"] = q.mean;
    state.counters["quiet_spread_ms"] = q.max - q.min;
    state.counters["attacked_open_ms"] = h.mean;
    state.counters["attacked_spread_ms"] = h.max - h.min;
    state.counters["ratio"] = q.mean > 0 ? h.mean / q.mean : 0;
    MainQueue::setMain(previous);
}
BENCHMARK(BM_LanOpenUnderAttack)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// Runs an attack program with `argument`; each line it prints goes to `takeFigures`, which
// says whether the line was the figures; the other lines are shown. False, after marking the
// run skipped, when the program failed or printed no figures.
bool runAttackProgram(benchmark::State& state, const char* program, std::int64_t argument,
                      const std::function<bool(const char* line)>& takeFigures) {
    const std::string command = std::string(program) + " " + std::to_string(argument);
    FILE* output = ::popen(command.c_str(), "r");
    if (!output) {
        state.SkipWithError("cannot run the attack program");
        return false;
    }
    char line[512];
    bool read = false;
    while (std::fgets(line, sizeof line, output)) {
        if (takeFigures(line)) {
            read = true;
        } else {
            std::fputs(line, stdout);  // the figures with their goals
        }
    }
    if (::pclose(output) != 0 || !read) {
        state.SkipWithError("the attack program failed");
        return false;
    }
    return true;
}

void BM_UnreadRepliesPeakRss(benchmark::State& state) {
    double sent = 0, seconds = 0, peak = 0;
    int links = 0;
    for (auto _ : state) {
        if (!runAttackProgram(state, ORBILANE_UNREAD_REPLIES_BENCH, state.range(0), [&](const char* line) {
                return std::sscanf(line, "%lf %d %lf %lf", &sent, &links, &seconds, &peak) == 4;
            })) {
            return;
        }
    }
    state.counters["sent_MiB"] = sent;
    state.counters["links"] = links;
    state.counters["seconds"] = seconds;
    state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_UnreadRepliesPeakRss)->Arg(192)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HostileLine(benchmark::State& state) {
    double idle = 0, peak = 0, quietMs = 0, attackedMs = 0, ratio = 0;
    for (auto _ : state) {
        if (!runAttackProgram(state, ORBILANE_HOSTILE_LINE_BENCH, state.range(0), [&](const char* line) {
                return std::sscanf(line, "%lf %lf %lf %lf %lf", &idle, &peak, &quietMs, &attackedMs, &ratio) == 5;
            })) {
            return;
        }
    }
    state.counters["idle_rss_MiB"] = idle;
    state.counters["peak_over_idle_MiB"] = peak - idle;
    state.counters["quiet_open_ms"] = quietMs;
    state.counters["attacked_open_ms"] = attackedMs;
    state.counters["ratio"] = ratio;
}
BENCHMARK(BM_HostileLine)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
