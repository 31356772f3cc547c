// Peak memory of a host under the unread-replies attack, as a whole program: a peer with a
// certificate of its own making links over TLS (it never pairs) and sends small packets flat
// out without reading what comes back; each one is answered with {"pair": false}, and the
// answers back up behind the full socket buffers until the link passes its bound of unsent
// bytes and is closed. The peer links again and goes on until it has sent the volume asked
// for. The host is the program's own LAN transport and device manager; the peer is a child
// process, so that the peak resident memory printed is the host's alone.
//
// Both run on loopback in a private network namespace the program makes first (root, or
// CAP_SYS_ADMIN, needed). Argument: MiB the peer sends (default 192).
//
// Goal: peak resident memory under 64 MiB.

#include "AttackSupport.h"
#include "Netns.h"
#include "Platform/Log.h"
#include "Platform/RunLoopMainQueue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace orbilane;
using bench::peakRssMiB;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// The peer, in the child: links again and again, each time flooding until the host closes the
// link, until `volume` bytes went out. Writes the bytes sent and the links made to `report`.
int attack(std::uint64_t volume, int report) {
    Log::setMinimumLevel(LogLevel::fault);
    auto config = testing::makeConfiguration();
    std::string batch;
    for (int i = 0; i < 500; ++i) batch += DataPacket("bench.flood", Json::object()).serialize().value();
    std::uint64_t sent = 0;
    int links = 0;
    while (sent < volume) {
        testing::RawPeer peer(Json{{"protocolVersion", 8}}, config);
        const auto linked = bench::linkRawPeer(peer);
        if (linked == bench::RawLink::timedOut) break;
        if (linked == bench::RawLink::refused) continue;  // the host is not listening yet
        peer.stopReading();
        ++links;
        // One batch at a time, counted once it reached the socket (the host reads on; it is
        // the answers nobody reads).
        while (sent < volume) {
            const std::uint64_t before = peer.bytesWritten();
            peer.sendBytes(batch);
            if (!testing::waitWithoutMainQueue(
                    [&] { return peer.bytesWritten() >= before + batch.size() || peer.sawEnd(); },
                    std::chrono::seconds(30)) ||
                peer.sawEnd()) {
                break;
            }
            sent += batch.size();
        }
    }
    const std::string line = std::to_string(sent) + " " + std::to_string(links) + "\n";
    return ::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t volume = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 192) * MiB;
    Log::setMinimumLevel(LogLevel::fault);
    auto ns = testing::Netns::create("unread-replies");
    if (!ns) {
        std::fputs("unread_replies_bench: network namespaces are not available here (root needed)\n", stderr);
        return 1;
    }
    testing::ScopedNetns inside(*ns);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return 1;
    // Before any thread exists: the child is a whole process of its own.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::_Exit(attack(volume, pipeEnds[1]));
    }
    ::close(pipeEnds[1]);

    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    auto host = std::make_unique<bench::AttackedHost>();

    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    std::function<void()> poll = [&] {
        if (::waitpid(child, &status, WNOHANG) == child) {
            main->stop();
            return;
        }
        main->postAfter(std::chrono::milliseconds(20), poll);
    };
    main->post(poll);
    main->run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    host.reset();

    char report[64] = {};
    const auto n = ::read(pipeEnds[0], report, sizeof report - 1);
    unsigned long long sent = 0;
    int links = 0;
    if (n <= 0 || std::sscanf(report, "%llu %d", &sent, &links) != 2 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fputs("unread_replies_bench: the peer did not finish\n", stderr);
        return 1;
    }
    // The last line for whoever runs the program: MiB sent, links, seconds, peak MiB.
    std::printf("unread replies: peer sent %.0f MiB over %d links in %.1f s; host peak RSS %.1f MiB (goal < 64)\n",
                static_cast<double>(sent) / MiB, links, seconds, peakRssMiB());
    std::printf("%.1f %d %.2f %.1f\n", static_cast<double>(sent) / MiB, links, seconds, peakRssMiB());
    return 0;
}
