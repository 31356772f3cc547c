// A paired phone's bursts, as a whole program: the host is the program's own LAN transport,
// device manager and the services a flood reaches (ping, the phone's notifications, the
// clipboard over Qt's clipboard on the offscreen platform), with a notification center that
// counts the calls it gets. The phone is a child process that links over TLS, sends a burst as
// fast as its link takes it and then one ping; the round ends when that ping shows.
//
// Bursts: 100,000 pings, 100,000 notifications (each its own), 100,000 clipboard texts, a
// 15 MB clipboard text and a 50 MB one (refused at the line bound: the round ends when the
// host closes the link). The baseline of each, in alternating rounds: the same lines with a
// packet type no service takes, so that the link, the parse and the device's dispatch cost
// the same and the services' share shows in the ratio. Printed per burst: peak resident
// memory over the round's start (mean, min, max) for both, the time to the closing ping's
// notification for both, their ratios, and the notification calls of the burst.
//
// Goals: every burst under 64 MiB over the round's start (the mean of its rounds: a long line's
// peak varies by some 20 MiB from round to round with where the allocator finds room, in the
// baseline as much); at most 100 notification calls for a
// burst of 100,000 (one a packet before); the closing ping shown at most twice as late as the
// baseline's (it comes after the whole burst is handled).
//
// Runs on loopback in a private network namespace the program makes first (root, or
// CAP_SYS_ADMIN, needed). Arguments: rounds of each kind (default 3), and optionally the letters
// of the bursts to run, in that order (p pings, n notifications, c clipboard texts, C 15 MB,
// L 50 MB).

#include "AttackSupport.h"
#include "BenchSupport.h"
#include "Netns.h"
#include "Platform/Log.h"
#include "Platform/RunLoopMainQueue.h"
#include "Services/Clipboard/ClipboardService.h"
#include "Services/Notifications/NotificationsService.h"
#include "Services/Ping/PingService.h"
#include "UI/QtClipboard.h"

#include <QGuiApplication>

#include <fmt/format.h>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orbilane;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFlood = 100'000;
constexpr const char* kIgnoredType = "kdeconnect.flood.ignored";
constexpr const char* kEndMessage = "end of the burst";

// Counts what it is asked and keeps only the latest ping's text.
class CountingCenter final : public UserNotificationCenter {
public:
    void add(const UserNotificationRequest& request, AddCompletion completion) override {
        adds.fetch_add(1);
        if (request.body == kEndMessage) {
            std::lock_guard lock(mutex_);
            endShown_ = true;
            shown_.notify_all();
        }
        if (completion) completion(std::nullopt);
    }
    void requestAuthorization(std::function<void(bool, std::optional<UserNotificationError>)> done) override {
        done(true, std::nullopt);
    }
    void setNotificationCategories(std::vector<UserNotificationCategory>) override {}
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate>) override {}
    void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)> done) override { done({}); }
    void removePendingNotificationRequests(const std::vector<std::string>&) override {}
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override {
        removals.fetch_add(static_cast<long>(identifiers.size()));
    }
    void removeAllPendingNotificationRequests() override {}
    void removeAllDeliveredNotifications() override {}

    void reset() {
        adds = 0;
        removals = 0;
        std::lock_guard lock(mutex_);
        endShown_ = false;
    }
    bool waitForEnd(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return shown_.wait_for(lock, timeout, [&] { return endShown_; });
    }

    std::atomic<long> adds{0};
    std::atomic<long> removals{0};

private:
    std::mutex mutex_;
    std::condition_variable shown_;
    bool endShown_ = false;
};

struct Burst {
    const char* name;
    char command;
    bool refused;  // the host closes the link at the line bound
};

const Burst kBursts[] = {
    {"100,000 pings", 'p', false},
    {"100,000 notifications", 'n', false},
    {"100,000 clipboard texts", 'c', false},
    {"15 MB clipboard text", 'C', false},
    {"50 MB clipboard text (refused)", 'L', true},
};

std::string line(const std::string& type, const Json& body) {
    return DataPacket(type, body).serialize().value();
}

// The burst's lines; the baseline's have a type no service takes.
std::string burstBytes(char command, bool baseline) {
    const auto typed = [&](const char* type) { return baseline ? std::string(kIgnoredType) : std::string(type); };
    std::string bytes;
    switch (command) {
        case 'p':
            for (int i = 0; i < kFlood; ++i) bytes += line(typed("kdeconnect.ping"), {{"message", fmt::format("ping {}", i)}});
            break;
        case 'n':
            for (int i = 0; i < kFlood; ++i) {
                bytes += line(typed("kdeconnect.notification"),
                              {{"id", fmt::format("n{}", i)}, {"appName", "Chat"}, {"ticker", "Ann: hello"},
                               {"title", "Ann"}, {"text", fmt::format("hello {}", i)}, {"isClearable", true}});
            }
            break;
        case 'c':
            for (int i = 0; i < kFlood; ++i) bytes += line(typed("kdeconnect.clipboard"), {{"content", fmt::format("text {}", i)}});
            break;
        case 'C':
            bytes = line(typed("kdeconnect.clipboard"), {{"content", std::string(15'000'000, 'x')}});
            break;
        case 'L':
            bytes = line(typed("kdeconnect.clipboard"), {{"content", std::string(50'000'000, 'x')}});
            break;
        default:
            break;
    }
    return bytes;
}

// The phone, in the child: for each command (a burst's letter, upper-cased bit 0x80 for its
// baseline) it links, sends the burst and the closing ping, and answers one byte once its
// bytes are written (or the host closed the link).
int phone(int control, int report, const std::shared_ptr<Configuration>& config) {
    Log::setMinimumLevel(LogLevel::fault);
    const Json capabilities = {
        {"protocolVersion", 8},
        {"incomingCapabilities", Json::array({"kdeconnect.ping", "kdeconnect.clipboard", "kdeconnect.notification.request"})},
        {"outgoingCapabilities", Json::array({"kdeconnect.ping", "kdeconnect.clipboard", "kdeconnect.notification"})}};
    unsigned char command = 0;
    while (::read(control, &command, 1) == 1) {
        const bool baseline = command & 0x80;
        std::string bytes = burstBytes(static_cast<char>(command & 0x7f), baseline);
        bytes += line("kdeconnect.ping", {{"message", kEndMessage}});
        testing::RawPeer peer(capabilities, config);
        if (bench::linkRawPeer(peer, std::chrono::seconds(30)) != bench::RawLink::linked) {
            [[maybe_unused]] auto failed = ::write(report, "x", 1);
            continue;
        }
        const auto before = peer.bytesWritten();
        const std::size_t size = bytes.size();
        peer.sendBytes(std::move(bytes));
        // TLS records take some room past the plaintext; the stream's end means refused.
        testing::waitWithoutMainQueue([&] { return peer.bytesWritten() >= before + size || peer.sawEnd(); },
                                      std::chrono::seconds(120));
        [[maybe_unused]] auto written = ::write(report, "k", 1);
        // Held until the host has handled the round, then closed.
        if (::read(control, &command, 1) != 1) break;
    }
    return 0;
}

struct Round {
    double overStartMiB = 0;
    double seconds = 0;
    long adds = 0;
    long removals = 0;
    bool ended = false;
};

struct Figures {
    std::vector<double> mib, seconds;
    long maxCalls = 0;
    int failed = 0;
    void add(const Round& round) {
        if (!round.ended) ++failed;
        mib.push_back(round.overStartMiB);
        seconds.push_back(round.seconds);
        maxCalls = std::max(maxCalls, round.adds + round.removals);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string chosen = argc > 2 ? argv[2] : "pncCL";
    Log::setMinimumLevel(LogLevel::fault);
    auto ns = testing::Netns::create("flood");
    if (!ns) {
        std::fputs("flood_bench: network namespaces are not available here (root needed)\n", stderr);
        return 1;
    }
    testing::ScopedNetns inside(*ns);
    ::signal(SIGPIPE, SIG_IGN);
    // The phone's identity, made before the fork so that the host can store it as paired.
    auto phoneConfig = testing::makeConfiguration();
    int control[2], report[2];
    if (::pipe(control) != 0 || ::pipe(report) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(control[1]);
        ::close(report[0]);
        std::_Exit(phone(control[0], report[1], phoneConfig));
    }
    ::close(control[0]);
    ::close(report[1]);

    // Qt's clipboard lives on the thread that made the application: the main queue runs here.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    auto host = std::make_unique<bench::AttackedHost>();
    testing::storePeer(*host->config, phoneConfig->hostDeviceId(), phoneConfig->hostCertificate()->certificate);
    auto center = std::make_shared<CountingCenter>();
    const auto icons = std::filesystem::temp_directory_path() / fmt::format("orbilane-flood-{}", ::getpid());
    std::shared_ptr<QtClipboard> clipboard;
    int status = 0;
    std::thread controller([&] {
        main->invokeSync([&] {
            clipboard = std::make_shared<QtClipboard>();
            host->services->add(PingService::create(center, main));
            host->services->add(ClipboardService::create(clipboard, main, std::make_shared<UserDefaults>()));
            NotificationsService::Environment environment;
            environment.center = center;
            environment.validDevices = NotificationsService::pairedReachableDevices(host->manager);
            environment.mainQueue = main;
            environment.iconDirectory = icons;
            host->services->add(NotificationsService::create(std::move(environment)));
        });
        const auto runRound = [&](const Burst& burst, bool baseline) {
            Round round;
            center->reset();
            // Every round starts from memory given back, so that one round's leftovers do not
            // hide the next one's cost.
            main->invokeSync([] { ::malloc_trim(0); });
            // The peak starts from here.
            std::ofstream("/proc/self/clear_refs") << "5";
            const double start = bench::statusKiB("VmRSS:");
            const auto begun = Clock::now();
            const unsigned char command = static_cast<unsigned char>(burst.command | (baseline ? 0x80 : 0));
            if (::write(control[1], &command, 1) != 1) return round;
            char answer = 0;
            if (::read(report[0], &answer, 1) != 1) return round;
            round.ended = answer == 'k' && (burst.refused || center->waitForEnd(std::chrono::seconds(180)));
            round.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
            // Whatever the burst left queued is handled before the figure is read.
            main->invokeSync([] {});
            round.overStartMiB = (bench::statusKiB("VmHWM:") - start) / 1024.0;
            round.adds = center->adds.load();
            round.removals = center->removals.load();
            [[maybe_unused]] auto next = ::write(control[1], "c", 1);
            // The link closes and the device forgets it before the next round.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            main->invokeSync([] {});
            return round;
        };
        // One quiet round first, so that what every round builds once is there.
        runRound(kBursts[0], true);
        std::printf("bursts from a paired phone, each round its own link (goal: under 64 MiB over the round's start; "
                    "at most 100 notification calls; the closing ping at most twice as late as the baseline's)\n");
        bool met = true;
        for (const char letter : chosen) {
            const auto* found = std::find_if(std::begin(kBursts), std::end(kBursts),
                                             [&](const Burst& burst) { return burst.command == letter; });
            if (found == std::end(kBursts)) continue;
            const Burst& burst = *found;
            Figures ours, bare;
            for (int r = 0; r < rounds; ++r) {
                if (r % 2 == 0) {
                    ours.add(runRound(burst, false));
                    bare.add(runRound(burst, true));
                } else {
                    bare.add(runRound(burst, true));
                    ours.add(runRound(burst, false));
                }
            }
            const auto om = bench::spreadOf(ours.mib), bm = bench::spreadOf(bare.mib);
            const auto os = bench::spreadOf(ours.seconds), bs = bench::spreadOf(bare.seconds);
            // A baseline under 1 MiB gives no meaningful memory ratio: the difference says it.
            std::printf("%-32s ours %6.1f MiB (min %5.1f, max %5.1f) %6.2f s (spread %.2f); baseline %6.1f MiB "
                        "(min %5.1f, max %5.1f) %6.2f s (spread %.2f); memory ratio %.2f (ours - baseline %+.1f MiB), "
                        "time ratio %.2f; notification calls at most %ld; %d rounds failed\n",
                        burst.name, om.mean, om.min, om.max, os.mean, os.max - os.min, bm.mean, bm.min, bm.max,
                        bs.mean, bs.max - bs.min, bm.mean >= 1 ? om.mean / bm.mean : 0, om.mean - bm.mean,
                        bs.mean > 0 ? os.mean / bs.mean : 0, ours.maxCalls, ours.failed + bare.failed);
            met = met && om.mean < 64 && ours.failed == 0 && bare.failed == 0 &&
                  (burst.refused || os.mean <= 2 * bs.mean) && (burst.command == 'C' || burst.command == 'L' ||
                                                                   ours.maxCalls <= 100);
        }
        std::printf("\ngoals %s\n", met ? "met" : "NOT met");
        status = met ? 0 : 1;
        ::close(control[1]);
        main->stop();
    });
    main->run();
    controller.join();
    ::waitpid(child, nullptr, 0);
    host.reset();
    std::error_code ignored;
    std::filesystem::remove_all(icons, ignored);
    return status;
}
