// The hostile-line attack, as a whole program: a peer with a certificate of its own making
// links over TLS (it never pairs) and sends the worst line there is, 16 MiB of empty JSON
// objects ("[{},{},...]", some 30 times its length once parsed), links again as soon as the
// host closes the link, and goes on. The host is the program's own LAN transport and device
// manager; the hostile peer is a child process, so that the resident memory measured is the
// host's. Meanwhile a legitimate peer (a thread of the host's process, some hundred KiB) links
// again and again; rounds with and without the attack alternate. Then the same with a hostile
// peer the host has paired with, which may send lines that long: it sends them one after the
// other on one link.
//
// Printed: the host's resident memory when idle (after a first quiet link) and its peak over
// the unpaired peer's rounds, and the legitimate peer's mean time from its connect to the
// host's Open link, attacked and quiet, with each kind's spread (slowest minus fastest) and
// their ratio; then the same figures for the paired peer's rounds.
//
// Goals, for the unpaired peer: peak resident memory under 64 MiB over the idle figure;
// ratio <= 2. The paired peer's figures have none: a line of 16 MiB has to be read.
//
// Both run on loopback in a private network namespace the program makes first (root, or
// CAP_SYS_ADMIN, needed). Argument: rounds of each kind (default 8).

#include "AttackSupport.h"
#include "Netns.h"
#include "Platform/Log.h"
#include "Platform/RunLoopMainQueue.h"

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orbilane;
using bench::peakRssMiB;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t lineBytes = 16 * 1024 * 1024;

double currentRssMiB() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The worst line: empty objects, one after the other, in a packet.
std::string hostileLine() {
    std::string line = R"({"id":1,"type":"kdeconnect.ping","body":{"v":[{})";
    line.reserve(lineBytes);
    while (line.size() + 8 < lineBytes) line += ",{}";
    return line + "]}}\n";
}

// Reads one line of text from a pipe, without its 0x0A.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// The hostile peer, in the child. It has two identities: a stranger, and one the host stores as
// paired (its id and certificate are the first line on `report`). After 'a' from the parent it
// links as the stranger and sends the line, again and again (the host reads up to its bound and
// closes); after 'p' it links as the paired one and sends the line again and again on the same
// link (the host reads each whole and refuses to parse it); 's' pauses it, end of input ends it.
// Then it writes the lines of each kind it sent to `report`.
int attack(int control, int report) {
    Log::setMinimumLevel(LogLevel::fault);
    auto stranger = testing::makeConfiguration();
    auto trusted = testing::makeConfiguration();
    const auto report_ = [&](const std::string& text) {
        return ::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    std::string hello = trusted->hostDeviceId() + " ";
    const auto identity = trusted->hostCertificate();
    if (!identity) return 1;
    for (const auto byte : identity->certificate.der()) hello += fmt::format("{:02x}", byte);
    if (!report_(hello + "\n")) return 1;

    const std::string line = hostileLine();
    char mode = 's';
    int unpairedLines = 0, pairedLines = 0;
    const auto commandWaiting = [&](int timeout) {
        pollfd entry{control, POLLIN, 0};
        return ::poll(&entry, 1, timeout) == 1;
    };
    for (;;) {
        if (commandWaiting(mode == 's' ? -1 : 0)) {
            if (::read(control, &mode, 1) != 1) {
                return report_(std::to_string(unpairedLines) + " " + std::to_string(pairedLines) + "\n") ? 0 : 1;
            }
            continue;
        }
        const bool paired = mode == 'p';
        testing::RawPeer peer(Json{{"protocolVersion", 8}}, paired ? trusted : stranger);
        if (bench::linkRawPeer(peer) != bench::RawLink::linked) continue;
        if (!paired) {
            peer.sendBytes(line);
            if (testing::waitWithoutMainQueue([&] { return peer.sawEnd(); }, std::chrono::seconds(30))) ++unpairedLines;
            continue;
        }
        while (!commandWaiting(0) && !peer.sawEnd()) {
            const auto before = peer.bytesWritten();
            peer.sendBytes(line);
            if (!testing::waitWithoutMainQueue(
                    [&] { return peer.bytesWritten() >= before + line.size() || peer.sawEnd(); },
                    std::chrono::seconds(30)) ||
                peer.sawEnd()) {
                break;
            }
            ++pairedLines;
        }
    }
}

// Hands the host's Open links to its device manager and notes when the legitimate peer's came.
class OpenRecorder final : public ConnectionProviderDelegate {
public:
    // Before the host starts.
    void setManager(std::shared_ptr<DeviceManager> manager) { manager_ = std::move(manager); }

    bool isNewConnectionNeeded(const ConnectionProvider& provider, const std::string& deviceId) override {
        return manager_->isNewConnectionNeeded(provider, deviceId);
    }
    void connectionProviderDidCreateConnection(const ConnectionProvider& provider,
                                               const std::shared_ptr<Connection>& connection) override {
        const auto now = Clock::now();
        std::string id;
        if (auto identity = connection->identity()) {
            if (auto value = identity->getDeviceId()) id = value.value();
        }
        if (!id.empty() && id == expected()) {
            std::lock_guard lock(mutex_);
            opened_ = now;
        }
        manager_->connectionProviderDidCreateConnection(provider, connection);
    }

    void expect(const std::string& deviceId) {
        std::lock_guard lock(mutex_);
        expected_ = deviceId;
        opened_.reset();
    }
    std::optional<Clock::time_point> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    std::string expected() const {
        std::lock_guard lock(mutex_);
        return expected_;
    }

    std::shared_ptr<DeviceManager> manager_;
    mutable std::mutex mutex_;
    std::string expected_;
    std::optional<Clock::time_point> opened_;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    Log::setMinimumLevel(LogLevel::fault);
    auto ns = testing::Netns::create("hostile-line");
    if (!ns) {
        std::fputs("hostile_line_bench: network namespaces are not available here (root needed)\n", stderr);
        return 1;
    }
    testing::ScopedNetns inside(*ns);
    ::signal(SIGPIPE, SIG_IGN);
    int control[2], report[2];
    if (::pipe(control) != 0 || ::pipe(report) != 0) return 1;
    // Before any thread exists: the child is a whole process of its own.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(control[1]);
        ::close(report[0]);
        std::_Exit(attack(control[0], report[1]));
    }
    ::close(control[0]);
    ::close(report[1]);
    const auto tell = [&](char command) { return ::write(control[1], &command, 1) == 1; };
    // The child's paired identity: its id and certificate (DER in hexadecimal).
    const std::string hello = readLine(report[0]);
    const auto space = hello.find(' ');
    if (space == std::string::npos) return 1;
    std::vector<std::uint8_t> der;
    for (std::size_t i = space + 1; i + 1 < hello.size(); i += 2) {
        der.push_back(static_cast<std::uint8_t>(std::stoi(hello.substr(i, 2), nullptr, 16)));
    }

    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    auto recorder = std::make_shared<OpenRecorder>();
    auto host = std::make_unique<bench::AttackedHost>(recorder);
    recorder->setManager(host->manager);
    testing::storePeer(*host->config, hello.substr(0, space), Certificate(std::move(der)));
    std::thread loop([&] { main->run(); });

    // One legitimate link: connect, identity, TLS, identity again, until the host has it Open.
    auto peerConfig = testing::makeConfiguration();
    const auto linkOnce = [&]() -> std::optional<double> {
        testing::RawPeer peer(Json{{"protocolVersion", 8}}, peerConfig);
        recorder->expect(peer.id());
        const auto started = Clock::now();
        if (bench::linkRawPeer(peer, std::chrono::seconds(30)) != bench::RawLink::linked) return std::nullopt;
        if (!testing::waitWithoutMainQueue([&] { return recorder->opened().has_value(); }, std::chrono::seconds(30))) {
            return std::nullopt;
        }
        const double ms = std::chrono::duration<double, std::milli>(*recorder->opened() - started).count();
        peer.close();
        return ms;
    };

    int failures = 0;
    // Until the host listens, and one quiet link for the idle figure.
    for (int i = 0; i < 100 && !linkOnce(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double idle = currentRssMiB();

    // Quiet rounds alternate with attacked ones: first the stranger's, then the paired peer's.
    const auto runRounds = [&](char attack, std::vector<double>& quiet, std::vector<double>& attacked) {
        for (int round = 0; round < 2 * rounds; ++round) {
            const bool underAttack = round % 2 == 1;
            if (underAttack) {
                tell(attack);
                // The attack is under way before the legitimate peer starts.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            if (auto ms = linkOnce()) {
                (underAttack ? attacked : quiet).push_back(*ms);
            } else {
                ++failures;
            }
            if (underAttack) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                tell('s');
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    std::vector<double> quiet, attacked, pairedQuiet, pairedAttacked;
    runRounds('a', quiet, attacked);
    const double peak = peakRssMiB();
    runRounds('p', pairedQuiet, pairedAttacked);
    const double pairedPeak = peakRssMiB();
    ::close(control[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    int hostileLines = 0, pairedLines = 0;
    if (std::sscanf(readLine(report[0]).c_str(), "%d %d", &hostileLines, &pairedLines) != 2) return 1;
    main->stop();
    loop.join();
    host.reset();

    const auto q = bench::spreadOf(quiet);
    const auto h = bench::spreadOf(attacked);
    const auto pq = bench::spreadOf(pairedQuiet);
    const auto ph = bench::spreadOf(pairedAttacked);
    const double ratio = q.mean > 0 ? h.mean / q.mean : 0;
    std::printf("hostile line: an unpaired peer linked %d times and each time began its %zu MiB line (the host closed "
                "the link at its bound); host idle RSS %.1f MiB, peak %.1f MiB, %.1f MiB over idle (goal < 64)\n",
                hostileLines, lineBytes >> 20, idle, peak, peak - idle);
    std::printf("hostile line: legitimate peer Open in %.1f ms quiet (spread %.1f), %.1f ms attacked (spread %.1f), "
                "ratio %.2f (goal <= 2); %d of %d links failed\n",
                q.mean, q.max - q.min, h.mean, h.max - h.min, ratio, failures, 4 * rounds);
    std::printf("hostile line, paired peer (no goal): %d whole %zu MiB lines refused unparsed; host peak %.1f MiB, "
                "%.1f MiB over idle; legitimate peer Open in %.1f ms quiet, %.1f ms attacked (spread %.1f), ratio %.2f\n",
                pairedLines, lineBytes >> 20, pairedPeak, pairedPeak - idle, pq.mean, ph.mean, ph.max - ph.min,
                pq.mean > 0 ? ph.mean / pq.mean : 0);
    // The last line for whoever runs the program: idle, peak, quiet ms, attacked ms, ratio.
    std::printf("%.1f %.1f %.2f %.2f %.3f\n", idle, peak, q.mean, h.mean, ratio);
    return failures == 0 && hostileLines > 0 && pairedLines > 0 ? 0 : 1;
}
