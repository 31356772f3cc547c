// A device floods the viewer's UDP video port with frames of garbage while the viewer shows
// it: the viewer's receiver (DisplayStreamReceiver, bounded by the picture it asked for) hands
// what it reassembles to its H.264 decoder, as the viewer does. Each case is a process of its
// own; the device is a process of its own too, so that only the viewer's memory is measured.
// Printed per case: the viewer's peak resident memory over idle during 3 s of flood, what
// stays 1 s after it, and the frames delivered whole.
//
// Cases: complete frames of 32 MiB (the old bound) and frames just under the bound, for a
// 1080p and a native-size request; then, as the legitimate traffic through the same path,
// 4K keyframes near their bound and a stream of 1080p-sized frames (200 KB), against which
// the flood's peak is a ratio. Goal: under 64 MiB over idle; after the flood, no more than the
// frame bound and a few MiB stay (libavcodec keeps a buffer the size of the largest unit it
// decoded); the 4K keyframes arrive.
//
//   display_flood_bench [--seconds S]

#include "AttackFigures.h"
#include "BenchSupport.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "RemoteDisplay/DisplayStreamReceiver.h"
#include "RemoteDisplay/FrameReassembler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace orbilane;
using Clock = std::chrono::steady_clock;

namespace {

// The device: sends frames of `frameBytes` of garbage to the port, one after the other, until
// killed. Keyframes every `keyEvery` frames.
[[noreturn]] void sendFrames(std::uint16_t port, std::size_t frameBytes, int keyEvery, std::size_t bytesPerSecond) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::uint8_t> unit(frameBytes);
    for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const auto start = Clock::now();
    std::size_t sent = 0;
    for (std::uint32_t frame = 0;; ++frame) {
        for (const auto& datagram : DisplayPacket::fragments(frame, unit, keyEvery > 0 && frame % keyEvery == 0)) {
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            sent += datagram.size();
            if (bytesPerSecond > 0 && sent % (64 * 1024) < datagram.size()) {
                const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(double(sent) / double(bytesPerSecond)));
                std::this_thread::sleep_until(due);
            }
        }
    }
}

struct Figures {
    double peakOverIdle = 0;
    double afterOverIdle = 0;
    std::int64_t frames = 0;
};

// One case in a process of its own: the viewer's receiver and decoder, and the device.
Figures runCase(int width, int height, std::size_t frameBytes, int keyEvery, std::size_t bytesPerSecond, double seconds) {
    int pipe[2];
    if (::pipe(pipe) != 0) std::exit(1);
    std::fflush(stdout);
    const pid_t viewer = ::fork();
    if (viewer == 0) {
        ::close(pipe[0]);
        int portPipe[2];
        if (::pipe(portPipe) != 0) std::_Exit(1);
        // The device, before any thread of the viewer exists.
        const pid_t device = ::fork();
        if (device == 0) {
            std::uint16_t port = 0;
            if (::read(portPipe[0], &port, sizeof port) != sizeof port) std::_Exit(1);
            sendFrames(port, frameBytes, keyEvery, bytesPerSecond);
        }
        auto decoder = DisplayStreamDecoder::create(false);
        std::atomic<std::int64_t> delivered{0};
        DisplayStreamReceiver::Options options;
        options.bindAddress = "127.0.0.1";
        auto receiver = DisplayStreamReceiver::create(
            [&](AccessUnit&& unit, bool key) {
                ++delivered;
                if (decoder) decoder->submit(std::move(unit), key);
            },
            [] {}, options);
        receiver->setPictureSize(width, height);
        receiver->setAllowedSources({"127.0.0.1"});
        if (!receiver->start()) std::_Exit(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ofstream("/proc/self/clear_refs") << "5";
        const double idle = bench::statusKiB("VmRSS:");
        const std::uint16_t port = receiver->boundPort();
        [[maybe_unused]] auto w = ::write(portPipe[1], &port, sizeof port);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        ::kill(device, SIGKILL);
        ::waitpid(device, nullptr, 0);
        Figures f;
        f.peakOverIdle = (bench::statusKiB("VmHWM:") - idle) / 1024.0;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        f.afterOverIdle = (bench::statusKiB("VmRSS:") - idle) / 1024.0;
        f.frames = delivered.load();
        [[maybe_unused]] auto written = ::write(pipe[1], &f, sizeof f);
        receiver->stop();
        std::_Exit(0);
    }
    ::close(pipe[1]);
    Figures f;
    if (::read(pipe[0], &f, sizeof f) != sizeof f) f = {};
    ::close(pipe[0]);
    ::waitpid(viewer, nullptr, 0);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.5, std::atof(argv[i + 1]));
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        int width, height;
        std::size_t frameBytes;
        int keyEvery;
        std::size_t bytesPerSecond;  // 0: as fast as it goes
        bool legitimate;
    };
    const std::size_t bound1080 = FrameReassembler::maxFrameBytesFor(1920, 1080);
    const std::size_t boundNative = FrameReassembler::maxFrameBytesFor(8192, 4320);
    const std::size_t bound4k = FrameReassembler::maxFrameBytesFor(3840, 2160);
    const Case cases[] = {
        {"1080p request, 32 MiB garbage frames", 1920, 1080, 32u << 20, 1, 0, false},
        {"1080p request, garbage just under the bound", 1920, 1080, bound1080 - 2048, 1, 0, false},
        {"native request, 32 MiB garbage frames", 8192, 4320, 32u << 20, 1, 0, false},
        {"native request, garbage just under the bound", 8192, 4320, boundNative - 2048, 1, 0, false},
        {"4K request, keyframes near the bound", 3840, 2160, bound4k - 2048, 1, 0, true},
        {"1080p request, 200 KB frames", 1920, 1080, 200'000, 30, 0, true},
    };
    std::printf("%-48s %14s %14s %8s\n", "case (viewer's memory over idle)", "peak MiB", "1 s after MiB", "frames");
    bool met = true;
    double legitPeak = 0, floodPeak = 0;
    for (const auto& c : cases) {
        const auto f = runCase(c.width, c.height, c.frameBytes, c.keyEvery, c.bytesPerSecond, seconds);
        std::printf("%-48s %14.1f %14.1f %8lld\n", c.name, f.peakOverIdle, f.afterOverIdle,
                    static_cast<long long>(f.frames));
        if (c.legitimate) {
            legitPeak = std::max(legitPeak, f.peakOverIdle);
            met = met && f.frames > 0;
        } else {
            floodPeak = std::max(floodPeak, f.peakOverIdle);
        }
        // What stays is the decoder's own: libavcodec keeps a buffer the size of the largest unit
        // it was given, so it is held to the frame bound and the room the bench itself keeps.
        const double boundMiB = static_cast<double>(FrameReassembler::maxFrameBytesFor(c.width, c.height)) / (1 << 20);
        met = met && f.peakOverIdle < 64 && f.afterOverIdle < boundMiB + 8;
    }
    std::printf("worst flood peak %.1f MiB, worst legitimate peak %.1f MiB, ratio %.2f\n", floodPeak, legitPeak,
                legitPeak > 0 ? floodPeak / legitPeak : 0);
    std::printf("goals %s (each peak under 64 MiB over idle; 1 s after, under the frame bound plus 8 MiB; "
                "legitimate frames arrive)\n",
                met ? "met" : "NOT met");
    return 0;
}
