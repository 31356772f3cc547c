// Packet parse and serialise against bare nlohmann-json on the same bytes, and the line
// decoder over a large stream. The custom main prints our overhead over the bare library.

#include "Core/Packets/DataPacket.h"
#include "Core/Network/KDEConnectPacketDecoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

using namespace orbilane;

namespace {

// A notification as a phone sends it: about 300 bytes on the wire.
std::string typicalLine() {
    Json body = {
        {"id", "0|org.example.chat|4711|null|10123"},
        {"appName", "Chat"},
        {"title", "Alice"},
        {"text", "Are we still on for lunch tomorrow at noon? I booked the table by the window."},
        {"ticker", "Alice: Are we still on for lunch tomorrow at noon?"},
        {"isClearable", true},
        {"time", "1712345678901"},
        {"silent", false},
        {"requestReplyId", "9f1c2b7e-5a43-4c1e-8d0f-3b2a1c0d9e8f"},
    };
    DataPacket packet("kdeconnect.notification", std::move(body));
    return packet.serialize().value();
}

// A batch of text messages, a little over 64 KiB on the wire.
std::string largeLine() {
    Json messages = Json::array();
    for (int i = 0; messages.dump().size() < 64 * 1024; ++i) {
        messages.push_back({
            {"event", 1},
            {"body", "Message number " + std::to_string(i) + ": running a few minutes late, see you at the station."},
            {"addresses", Json::array({{{"address", "+15551234567"}}})},
            {"date", 1712345678901LL + i},
            {"type", 2},
            {"read", 1},
            {"thread_id", 42},
            {"_id", 1000 + i},
            {"sub_id", 1},
        });
    }
    DataPacket packet("kdeconnect.sms.messages", Json{{"messages", std::move(messages)}, {"version", 2}});
    return packet.serialize().value();
}

const std::string& lineFor(int which) {
    static const std::string typical = typicalLine();
    static const std::string large = largeLine();
    return which == 0 ? typical : large;
}

// The parser, like the link, sees the line without its 0x0A.
std::string_view withoutNewline(const std::string& line) { return std::string_view(line).substr(0, line.size() - 1); }

void setLabel(benchmark::State& state, const std::string& line) {
    state.SetLabel(std::to_string(line.size()) + " bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

void BM_ParseBare(benchmark::State& state) {
    const auto& line = lineFor(static_cast<int>(state.range(0)));
    const auto text = withoutNewline(line);
    for (auto _ : state) {
        Json parsed = Json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(parsed);
    }
    setLabel(state, line);
}

void BM_ParsePacket(benchmark::State& state) {
    const auto& line = lineFor(static_cast<int>(state.range(0)));
    const auto text = withoutNewline(line);
    for (auto _ : state) {
        auto packet = DataPacket::fromData(text);
        benchmark::DoNotOptimize(packet);
    }
    setLabel(state, line);
}

void BM_SerializeBare(benchmark::State& state) {
    const auto& line = lineFor(static_cast<int>(state.range(0)));
    const Json document = Json::parse(withoutNewline(line));
    for (auto _ : state) {
        std::string out = document.dump();
        benchmark::DoNotOptimize(out);
    }
    setLabel(state, line);
}

void BM_SerializePacket(benchmark::State& state) {
    const auto& line = lineFor(static_cast<int>(state.range(0)));
    const DataPacket packet = *DataPacket::fromData(withoutNewline(line));
    for (auto _ : state) {
        auto out = packet.serialize();
        benchmark::DoNotOptimize(out);
    }
    setLabel(state, line);
}

// Each pair runs back to back and repeated, and the summary compares medians, so that load
// from other processes skews both sides alike.
constexpr int kRepetitions = 7;
BENCHMARK(BM_ParseBare)->Arg(0)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParsePacket)->Arg(0)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SerializeBare)->Arg(0)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SerializePacket)->Arg(0)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseBare)->Arg(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParsePacket)->Arg(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SerializeBare)->Arg(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SerializePacket)->Arg(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

constexpr std::size_t kStreamBytes = 64u << 20;

// 64 MiB of 1 KiB lines (1023 bytes and the 0x0A).
const std::string& lineStream() {
    static const std::string stream = [] {
        std::string line(1023, 'x');
        line.push_back('\n');
        std::string all;
        all.reserve(kStreamBytes);
        while (all.size() < kStreamBytes) all += line;
        return all;
    }();
    return stream;
}

// A line without a single 0x0A: the search must not rescan the partial line, so bytes/s stays
// the same at 4 and 16 MiB. (Past malloc's mmap threshold of 32 MiB every run would also pay
// for fresh pages, which says nothing about the decoder.)
const std::string& unbrokenStream() {
    static const std::string stream(kStreamBytes, 'x');
    return stream;
}

void runDecoder(benchmark::State& state, std::string_view stream) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::size_t lines = 0;
    for (auto _ : state) {
        KDEConnectPacketDecoder decoder([&](std::string_view line) {
            benchmark::DoNotOptimize(line.data());
            ++lines;
        });
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            decoder.feed(stream.substr(offset, chunk));
        }
        decoder.finish();
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void BM_DecoderLines(benchmark::State& state) { runDecoder(state, lineStream()); }
void BM_DecoderOneLongLine(benchmark::State& state) {
    runDecoder(state, std::string_view(unbrokenStream()).substr(0, static_cast<std::size_t>(state.range(1)) << 20));
}

// Arguments: chunk size in bytes (and for the long line, its length in MiB).
BENCHMARK(BM_DecoderLines)->Arg(1)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderOneLongLine)->Args({1024, 4})->Args({1024, 16})->Args({1 << 20, 16})->Unit(benchmark::kMillisecond);

// Keeps the console output and remembers each run's time for the overhead summary.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
            } else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
                times[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void printOverhead(const std::map<std::string, double>& times) {
    const char* sizes[] = {"typical", "64 KiB"};
    std::printf("\nOverhead of DataPacket over bare nlohmann-json on the same bytes (medians; goal: under 30 %%):\n");
    for (const char* operation : {"Parse", "Serialize"}) {
        for (int which = 0; which < 2; ++which) {
            const std::string suffix = "/" + std::to_string(which);
            const auto bare = times.find(std::string("BM_") + operation + "Bare" + suffix);
            const auto ours = times.find(std::string("BM_") + operation + "Packet" + suffix);
            if (bare == times.end() || ours == times.end() || bare->second <= 0) continue;
            const double ratio = ours->second / bare->second;
            std::printf("  %-9s %-7s  ratio %.3f  overhead %+.1f %%\n", operation, sizes[which], ratio,
                        (ratio - 1.0) * 100.0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printOverhead(reporter.times);
    return 0;
}
