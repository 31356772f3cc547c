// Packet parse and serialise against bare nlohmann-json on the same bytes, and the line
// decoder against a bare line splitter over the same large stream. Goal for the packets: under
// 30 % overhead over the bare library.

#include "BenchPairs.h"
#include "Core/Network/KDEConnectPacketDecoder.h"
#include "Core/Packets/DataPacket.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

using bench::kPairRepetitions;
BENCHMARK(BM_ParseBare)->Arg(0)->Arg(1)->Repetitions(kPairRepetitions);
BENCHMARK(BM_ParsePacket)->Arg(0)->Arg(1)->Repetitions(kPairRepetitions);
BENCHMARK(BM_SerializeBare)->Arg(0)->Arg(1)->Repetitions(kPairRepetitions);
BENCHMARK(BM_SerializePacket)->Arg(0)->Arg(1)->Repetitions(kPairRepetitions);
const bench::PairRegistration parseTypical("BM_ParsePacket/0", "BM_ParseBare/0",
                                           "parse a typical packet / bare nlohmann-json (goal < 1.3)");
const bench::PairRegistration parseLarge("BM_ParsePacket/1", "BM_ParseBare/1",
                                         "parse a 64 KiB packet / bare nlohmann-json (goal < 1.3)");
const bench::PairRegistration serializeTypical("BM_SerializePacket/0", "BM_SerializeBare/0",
                                               "serialise a typical packet / bare nlohmann-json (goal < 1.3)");
const bench::PairRegistration serializeLarge("BM_SerializePacket/1", "BM_SerializeBare/1",
                                             "serialise a 64 KiB packet / bare nlohmann-json (goal < 1.3)");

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

// The baseline: a bare splitter that keeps the partial line in a string and finds each 0x0A
// with memchr, with no bound and no handler object.
void runBareSplitter(benchmark::State& state, std::string_view stream) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::size_t lines = 0;
    for (auto _ : state) {
        std::string partial;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            std::string_view bytes = stream.substr(offset, chunk);
            while (const void* found = std::memchr(bytes.data(), '\n', bytes.size())) {
                const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
                std::string_view line = bytes.substr(0, length);
                if (!partial.empty()) {
                    partial.append(line);
                    line = partial;
                }
                benchmark::DoNotOptimize(line.data());
                ++lines;
                partial.clear();
                bytes.remove_prefix(length + 1);
            }
            partial.append(bytes);
        }
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void BM_DecoderLines(benchmark::State& state) { runDecoder(state, lineStream()); }
void BM_SplitterLines(benchmark::State& state) { runBareSplitter(state, lineStream()); }
std::string_view longLine(const benchmark::State& state) {
    return std::string_view(unbrokenStream()).substr(0, static_cast<std::size_t>(state.range(1)) << 20);
}
void BM_DecoderOneLongLine(benchmark::State& state) { runDecoder(state, longLine(state)); }
void BM_SplitterOneLongLine(benchmark::State& state) { runBareSplitter(state, longLine(state)); }

// Arguments: chunk size in bytes (and for the long line, its length in MiB).
BENCHMARK(BM_DecoderLines)->Arg(1)->Arg(1024)->Arg(1 << 20)->Repetitions(kPairRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitterLines)->Arg(1)->Arg(1024)->Arg(1 << 20)->Repetitions(kPairRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderOneLongLine)
    ->Args({1024, 4})
    ->Args({1024, 16})
    ->Args({1 << 20, 16})
    ->Repetitions(kPairRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitterOneLongLine)
    ->Args({1024, 4})
    ->Args({1024, 16})
    ->Args({1 << 20, 16})
    ->Repetitions(kPairRepetitions)
    ->Unit(benchmark::kMillisecond);
const bench::PairRegistration decoderLines[] = {
    {"BM_DecoderLines/1", "BM_SplitterLines/1", "line decoder, 1 KiB lines fed byte by byte / bare splitter"},
    {"BM_DecoderLines/1024", "BM_SplitterLines/1024", "line decoder, 1 KiB lines in 1 KiB reads / bare splitter"},
    {"BM_DecoderLines/1048576", "BM_SplitterLines/1048576", "line decoder, 1 KiB lines in 1 MiB reads / bare splitter"},
    {"BM_DecoderOneLongLine/1024/4", "BM_SplitterOneLongLine/1024/4", "line decoder, one 4 MiB line in 1 KiB reads / bare"},
    {"BM_DecoderOneLongLine/1024/16", "BM_SplitterOneLongLine/1024/16", "line decoder, one 16 MiB line in 1 KiB reads / bare"},
    {"BM_DecoderOneLongLine/1048576/16", "BM_SplitterOneLongLine/1048576/16",
     "line decoder, one 16 MiB line in 1 MiB reads / bare"},
};

}  // namespace
