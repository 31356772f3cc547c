// The private buses the tests start serve once their start returns, however loaded the machine:
// many started at once while every processor is kept busy, each connected to with a single try
// the moment it is handed over. dbus-daemon creates its socket file before it listens, so a bus
// taken for ready by that file refuses some of these connections.

#include "AvahiHost.h"

#include "Platform/DBus/DBusConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

// A busy loop on every processor while it lives.
class BusyProcessors {
public:
    BusyProcessors() {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            spinners_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyProcessors() {
        stop_ = true;
        for (auto& spinner : spinners_) spinner.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

TEST(PrivateBusStartTest, BusesStartedAtOnceUnderLoadTakeTheirFirstConnection) {
    constexpr int starters = 16;
    constexpr int rounds = 12;
    // Bounded however slow the machine: what started by then is what counts.
    const auto deadline = std::chrono::steady_clock::now() + 90s;

    BusyProcessors busy;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int starter = 0; starter < starters; ++starter) {
        threads.emplace_back([&, starter] {
            for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
                auto bus = testing::PrivateSystemBus::start("load-" + std::to_string(starter));
                std::string failure;
                if (!bus) {
                    failure = "did not start";
                } else if (auto connection = DBusConnection::openAddress(bus->address()); !connection) {
                    failure = bus->address() + ": " + connection.error().describe();
                } else {
                    ++connected;
                }
                if (!failure.empty()) {
                    std::lock_guard lock(mutex);
                    failures.push_back(std::move(failure));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << failures.size() + connected
                                  << " buses refused their first connection, first: " << failures.front();
    // Enough tries that a bus ready too early shows.
    EXPECT_GE(connected, starters * 4);
}

}  // namespace
}  // namespace orbilane
