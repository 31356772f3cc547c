// A paired peer's long lines, as the host reads them: records of 16 KiB into the link's line
// decoder (bounded at the paired line length), each line read as a packet, and the packet
// handed to what its service reads of it (the clipboard's text copied into Qt's bytes, as the
// clipboard does; a shared text; a cursor image). Each run is a process of its own, forked
// from a small parent; its figure is its peak resident memory over what it held when it
// started, the bytes of the line made as they are fed, so that only the reader's memory counts.
//
// Hostile lines: 16 MiB of zeros in an array, a 15 MB clipboard text, a 15 MB shared text, a
// 15 MB cursor image, a 50 MB clipboard text (cut at the bound). Goal: each under 64 MiB over
// idle. Legitimate lines, each against the bare JSON library reading the same line into one
// string and parsing it (the baseline), runs alternating: a 10 MB clipboard text and a batch
// of 8000 text messages. Printed per case: peak over idle (mean, min, max) and the time, and
// for the legitimate ones the ratio ours/baseline of both.
//
//   long_line_bench [--rounds N]

#include "AttackFigures.h"
#include "BenchSupport.h"
#include "Core/Link/Connection.h"
#include "Core/Network/KDEConnectPacketDecoder.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Json.h"
#include "Services/Clipboard/ClipboardPacket.h"
#include "Services/RemoteDisplay/RemoteDisplayService.h"
#include "Services/Share/SharePacket.h"

#include <QByteArray>
#include <QString>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace orbilane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRecord = 16 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// A line made piece by piece: its head, `count` repetitions of `unit` (comma-separated when
// `separated`), its tail and the line feed.
struct LineShape {
    std::string head;
    std::string unit;
    std::size_t count = 0;
    bool separated = false;
    std::string tail;

    // Calls `take` with records of up to kRecord bytes until it returns false or the line ends.
    void produce(const std::function<bool(std::string_view)>& take) const {
        std::string record;
        record.reserve(kRecord + unit.size() + 1);
        const auto flush = [&](bool all) {
            while (record.size() >= kRecord || (all && !record.empty())) {
                const std::size_t n = std::min(kRecord, record.size());
                if (!take(std::string_view(record).substr(0, n))) return false;
                record.erase(0, n);
            }
            return true;
        };
        record += head;
        for (std::size_t i = 0; i < count; ++i) {
            if (separated && i) record += ',';
            record += unit;
            if (record.size() >= kRecord && !flush(false)) return;
        }
        record += tail;
        record += '\n';
        flush(true);
    }
};

LineShape stringLine(const std::string& type, const std::string& key, std::size_t bytes, char fill = 'x') {
    LineShape shape;
    shape.head = R"({"id":1,"type":")" + type + R"(","body":{")" + key + R"(":")";
    shape.unit = std::string(1024, fill);
    shape.count = bytes / 1024;
    shape.tail = "\"}}";
    return shape;
}

LineShape zerosLine(std::size_t bytes) {
    LineShape shape;
    shape.head = R"({"id":1,"type":"kdeconnect.ping","body":{"v":[)";
    shape.unit = "0";
    shape.count = (bytes - shape.head.size() - 8) / 2;
    shape.separated = true;
    shape.tail = "]}}";
    return shape;
}

LineShape messagesLine(std::size_t count) {
    LineShape shape;
    shape.head = R"({"id":1,"type":"kdeconnect.sms.messages","body":{"messages":[)";
    shape.unit = R"({"event":1,"body":"Running late, be there in ten","addresses":[{"address":"+15551234567"}],)"
                 R"("date":1700000000000,"type":1,"read":1,"thread_id":12,"_id":4567,"sub_id":1})";
    shape.count = count;
    shape.separated = true;
    shape.tail = "]}}";
    return shape;
}

// What the host's services read of a packet.
void consume(const DataPacket& packet) {
    if (packet.type == ClipboardPacket::type) {
        // As the clipboard does: the text in place, copied into Qt's bytes.
        if (auto content = ClipboardPacket::getContent(packet)) {
            const QByteArray text(content->data(), static_cast<qsizetype>(content->size()));
            if (text.isEmpty()) std::fputs("", stderr);
        }
    } else if (packet.type == SharePacket::type) {
        auto request = SharePacket::readRequest(packet);
        if (request && request->text.empty()) std::fputs("", stderr);
    } else if (packet.type == RemoteDisplayService::displayType) {
        auto cursor = RemoteDisplayService::readCursor(packet);
        if (cursor.image && cursor.image->empty()) std::fputs("", stderr);
    } else if (packet.body.empty()) {
        std::fputs("", stderr);
    }
}

struct Run {
    double overIdleMiB = 0;
    double seconds = 0;
    bool delivered = false;
};

// Our path: the link's decoder, the packet parse on the link's thread, then (as the main
// queue does, once the link's thread is done with the line) the service's reading.
bool readOurs(const LineShape& shape) {
    bool delivered = false;
    std::optional<DataPacket> parsed;
    KDEConnectPacketDecoder decoder([&](std::string_view line) { parsed = DataPacket::fromData(line); },
                                    Connection::Limits{}.maxLineLengthPaired);
    shape.produce([&](std::string_view record) {
        const bool ok = decoder.feed(record) == KDEConnectPacketDecoder::Status::ok;
        if (parsed) {
            consume(*parsed);
            parsed.reset();
            delivered = true;
        }
        return ok;
    });
    return delivered;
}

// The baseline: the bytes into one string, the bare library's parse, the value read.
bool readBare(const LineShape& shape) {
    std::string line;
    shape.produce([&](std::string_view record) {
        line.append(record);
        return true;
    });
    line.pop_back();
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded()) return false;
    const Json& body = parsed["body"];
    if (body.contains("content")) {
        const auto& text = body["content"].get_ref<const std::string&>();
        const QString copy = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        return !copy.isEmpty();
    }
    return !body.empty();
}

// One run in a child process of its own.
Run runOnce(const std::function<bool()>& read) {
    int pipe[2];
    if (::pipe(pipe) != 0) std::exit(1);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        // The peak starts from here.
        std::ofstream("/proc/self/clear_refs") << "5";
        const double idle = bench::statusKiB("VmRSS:");
        const auto start = Clock::now();
        Run run;
        run.delivered = read();
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.overIdleMiB = (bench::statusKiB("VmHWM:") - idle) / 1024.0;
        [[maybe_unused]] auto written = ::write(pipe[1], &run, sizeof run);
        std::_Exit(0);
    }
    ::close(pipe[1]);
    Run run;
    if (::read(pipe[0], &run, sizeof run) != sizeof run) run = {};
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return run;
}

struct Figures {
    std::vector<double> mib, seconds;
    int delivered = 0;
    void add(const Run& run) {
        mib.push_back(run.overIdleMiB);
        seconds.push_back(run.seconds);
        delivered += run.delivered;
    }
};

void print(const char* name, const Figures& f, int rounds) {
    const auto m = bench::spreadOf(f.mib);
    const auto s = bench::spreadOf(f.seconds);
    std::printf("%-34s %6.1f MiB over idle (min %5.1f, max %5.1f)  %7.3f s  delivered %d/%d\n", name, m.mean, m.min,
                m.max, s.mean, f.delivered, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    struct Hostile {
        const char* name;
        LineShape shape;
    };
    const Hostile hostile[] = {
        {"16 MiB of zeros in an array", zerosLine(16 * kMiB - 1)},
        {"15 MB clipboard text", stringLine(ClipboardPacket::type, "content", 15'000'000)},
        {"15 MB shared text", stringLine(SharePacket::type, "text", 15'000'000)},
        {"15 MB cursor image", stringLine(RemoteDisplayService::displayType, "cursorImage", 15'000'000, 'A')},
        {"50 MB clipboard text (cut)", stringLine(ClipboardPacket::type, "content", 50'000'000)},
    };
    std::printf("hostile lines from a paired peer (goal: each under 64 MiB over idle)\n");
    bool met = true;
    for (const auto& h : hostile) {
        Figures f;
        for (int r = 0; r < rounds; ++r) f.add(runOnce([&] { return readOurs(h.shape); }));
        print(h.name, f, rounds);
        met = met && bench::spreadOf(f.mib).max < 64;
    }

    struct Legit {
        const char* name;
        LineShape shape;
    };
    const Legit legit[] = {
        {"10 MB clipboard text", stringLine(ClipboardPacket::type, "content", 10'000'000)},
        {"8000 text messages", messagesLine(8000)},
    };
    std::printf("\nlegitimate lines, ours against the bare library (runs alternate)\n");
    for (const auto& l : legit) {
        Figures ours, bare;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                ours.add(runOnce([&] { return readOurs(l.shape); }));
                bare.add(runOnce([&] { return readBare(l.shape); }));
            } else {
                bare.add(runOnce([&] { return readBare(l.shape); }));
                ours.add(runOnce([&] { return readOurs(l.shape); }));
            }
        }
        const std::string oursName = std::string(l.name) + ", ours";
        const std::string bareName = std::string(l.name) + ", bare library";
        print(oursName.c_str(), ours, rounds);
        print(bareName.c_str(), bare, rounds);
        const auto om = bench::spreadOf(ours.mib), bm = bench::spreadOf(bare.mib);
        const auto os = bench::spreadOf(ours.seconds), bs = bench::spreadOf(bare.seconds);
        std::printf("  ratio ours/bare: memory %.2f, time %.2f (spread of ours %.3f s, of bare %.3f s)\n",
                    bm.mean > 0 ? om.mean / bm.mean : 0, bs.mean > 0 ? os.mean / bs.mean : 0, os.max - os.min,
                    bs.max - bs.min);
        met = met && ours.delivered == rounds;
    }
    std::printf("\ngoals %s\n", met ? "met" : "NOT met");
    return 0;
}
