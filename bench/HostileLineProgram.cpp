// The hostile-line attack, as a whole program: a peer with a certificate of its own making
// links over TLS (it never pairs) and sends the worst line there is, 16 MiB of empty JSON
// objects ("[{},{},...]", some 30 times its length once parsed), links again as soon as the
// host closes the link, and goes on. The host is the program's own LAN transport and device
// manager; the hostile peer is a child process, so that the resident memory measured is the
// host's. Meanwhile a legitimate peer (a thread of the host's process, some hundred KiB) links
// again and again; rounds with and without the attack alternate.
//
// Printed: the host's resident memory when idle (after a first quiet link) and its peak over
// the whole run, and the legitimate peer's mean time from its connect to the host's Open link,
// attacked and quiet, with each kind's spread (slowest minus fastest) and their ratio.
//
// Goals: peak resident memory under 64 MiB over the idle figure; ratio <= 2.
//
// Both run on loopback in a private network namespace the program makes first (root, or
// CAP_SYS_ADMIN, needed). Argument: rounds of each kind (default 8).

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Link/LinkTestSupport.h"
#include "Netns.h"
#include "Platform/Log.h"
#include "Platform/RunLoopMainQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace orbilane;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t lineBytes = 16 * 1024 * 1024;

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

double currentRssMiB() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Reports one usable path at start.
class UsablePath final : public NetworkPathMonitor {
public:
    void start(UpdateHandler handler) override {
        NetworkPath path;
        path.status = NetworkPath::Status::satisfied;
        handler(path);
    }
    void cancel() override {}
};

// The worst line: empty objects, one after the other, in a packet.
std::string hostileLine() {
    std::string line = R"({"id":1,"type":"kdeconnect.ping","body":{"v":[{})";
    line.reserve(lineBytes);
    while (line.size() + 8 < lineBytes) line += ",{}";
    return line + "]}}\n";
}

// The hostile peer, in the child: while the parent has written 'a' last, links and sends the
// line, again and again; 's' pauses it, end of input ends it. Writes the lines it sent whole
// (the host read them up to its bound and closed) to `report`.
int attack(int control, int report) {
    Log::setMinimumLevel(LogLevel::fault);
    auto config = testing::makeConfiguration();
    const std::string line = hostileLine();
    bool attacking = false;
    int sent = 0;
    for (;;) {
        pollfd entry{control, POLLIN, 0};
        if (::poll(&entry, 1, attacking ? 0 : -1) == 1) {
            char command = 0;
            if (::read(control, &command, 1) != 1) {
                const std::string line = std::to_string(sent) + "\n";
                return ::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
            }
            attacking = command == 'a';
            continue;
        }
        testing::RawPeer peer(Json{{"protocolVersion", 8}}, config);
        peer.connect(ConnectionProvider::minTcpPort);
        peer.sendPacket(peer.identityPacket());
        peer.startTls(TLSRole::server);
        if (!testing::waitWithoutMainQueue([&] { return peer.handshakeDone() || peer.sawEnd(); })) continue;
        if (!peer.handshakeDone()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        peer.sendPacket(peer.identityPacket());
        peer.sendBytes(line);
        if (testing::waitWithoutMainQueue([&] { return peer.sawEnd(); }, std::chrono::seconds(30))) ++sent;
    }
}

// Hands the host's Open links to its device manager and notes when the legitimate peer's came.
class OpenRecorder final : public ConnectionProviderDelegate {
public:
    explicit OpenRecorder(std::shared_ptr<DeviceManager> manager) : manager_(std::move(manager)) {}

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

    const std::shared_ptr<DeviceManager> manager_;
    mutable std::mutex mutex_;
    std::string expected_;
    std::optional<Clock::time_point> opened_;
};

struct Spread {
    double mean = 0, min = 0, max = 0;
};

Spread spreadOf(const std::vector<double>& values) {
    if (values.empty()) return {};
    const double sum = std::accumulate(values.begin(), values.end(), 0.0);
    const auto [min, max] = std::minmax_element(values.begin(), values.end());
    return {sum / static_cast<double>(values.size()), *min, *max};
}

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

    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    auto config = testing::makeConfiguration();
    auto services = std::make_shared<ServiceManager>();
    services->setConfiguration(config);
    config->setCapabilitiesDataSource(services);
    auto manager = DeviceManager::create(config, services);
    auto recorder = std::make_shared<OpenRecorder>(manager);
    ConnectionProvider::Environment environment;
    environment.makePathMonitor = [](asio::io_context&) { return std::make_shared<UsablePath>(); };
    environment.pingLocalNetwork = [] {};
    environment.startMdns = [](MDNSDiscoveryProvider&, std::uint16_t) {};
    auto provider = ConnectionProvider::create(config, std::move(environment));
    provider->setDelegate(std::weak_ptr<ConnectionProviderDelegate>(recorder));
    provider->start();
    std::thread loop([&] { main->run(); });

    // One legitimate link: connect, identity, TLS, identity again, until the host has it Open.
    auto peerConfig = testing::makeConfiguration();
    const auto linkOnce = [&]() -> std::optional<double> {
        testing::RawPeer peer(Json{{"protocolVersion", 8}}, peerConfig);
        recorder->expect(peer.id());
        const auto started = Clock::now();
        peer.connect(ConnectionProvider::minTcpPort);
        peer.sendPacket(peer.identityPacket());
        peer.startTls(TLSRole::server);
        if (!testing::waitWithoutMainQueue([&] { return peer.handshakeDone() || peer.sawEnd(); },
                                           std::chrono::seconds(30)) ||
            !peer.handshakeDone()) {
            return std::nullopt;
        }
        peer.sendPacket(peer.identityPacket());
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

    std::vector<double> quiet, attacked;
    for (int round = 0; round < 2 * rounds; ++round) {
        const bool underAttack = round % 2 == 1;
        if (underAttack) {
            tell('a');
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
    ::close(control[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char reported[32] = {};
    const int hostileLines = ::read(report[0], reported, sizeof reported - 1) > 0 ? std::atoi(reported) : 0;
    main->stop();
    loop.join();
    provider->dispose();

    const auto q = spreadOf(quiet);
    const auto h = spreadOf(attacked);
    const double peak = peakRssMiB();
    const double ratio = q.mean > 0 ? h.mean / q.mean : 0;
    std::printf("hostile line: the peer linked %d times and each time began its %zu MiB line (the host closed the link "
                "at its bound); host idle RSS %.1f MiB, peak %.1f MiB, %.1f MiB over idle (goal < 64)\n",
                hostileLines, lineBytes >> 20, idle, peak, peak - idle);
    std::printf("hostile line: legitimate peer Open in %.1f ms quiet (spread %.1f), %.1f ms attacked (spread %.1f), "
                "ratio %.2f (goal <= 2); %d of %d links failed\n",
                q.mean, q.max - q.min, h.mean, h.max - h.min, ratio, failures, 2 * rounds);
    // The last line for whoever runs the program: idle, peak, quiet ms, attacked ms, ratio.
    std::printf("%.1f %.1f %.2f %.2f %.3f\n", idle, peak, q.mean, h.mean, ratio);
    return failures == 0 && hostileLines > 0 ? 0 : 1;
}
