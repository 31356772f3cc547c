// Threads that outlive main (bus, network and background work) keep logging and posting to the
// main queue while the process exits. What they use must outlive them: the exit tears down
// function-local statics, and a logger torn down under a thread prints heap bytes or crashes.

#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/RunLoopMainQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

// As a program whose threads are busy when it exits: each thread logs and posts without pause,
// and main exits once all of them have started.
[[noreturn]] void exitWhileThreadsLogAndPost() {
    MainQueue::setMain(std::make_shared<RunLoopMainQueue>());
    constexpr int threads = 4;
    static std::atomic<int> started{0};
    for (int i = 0; i < threads; ++i) {
        std::thread([] {
            bool counted = false;
            for (;;) {
                Logger::network().info("tick");
                if (auto queue = MainQueue::main()) queue->post([] {});
                if (!counted) {
                    counted = true;
                    ++started;
                }
            }
        }).detach();
    }
    while (started < threads) std::this_thread::yield();
    std::exit(0);
}

// Every line the child wrote is a whole, readable log line.
bool onlyWellFormedLines(const std::string& output) {
    static const std::regex line(R"(\S+Z org\.zentrovia\.Orbilane\[network\] info: tick)");
    std::istringstream in(output);
    std::string text;
    while (std::getline(in, text)) {
        if (!std::regex_match(text, line)) return false;
    }
    return true;
}

TEST(ProcessExitTest, ThreadsThatLogAndPostWhileTheProcessExitsFindWhatTheyUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Busy processors make the exiting thread lose its processor half-way, as under load.
    std::atomic<bool> hogging{true};
    std::vector<std::thread> hogs;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        hogs.emplace_back([&] {
            while (hogging) {
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        EXPECT_EXIT(exitWhileThreadsLogAndPost(), ::testing::ExitedWithCode(0), ::testing::Truly(onlyWellFormedLines))
            << "round " << round;
        if (::testing::Test::HasFailure()) break;
    }
    hogging = false;
    for (auto& hog : hogs) hog.join();
}

}  // namespace
}  // namespace orbilane
