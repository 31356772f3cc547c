// Work still running when the program exits (SSH sessions closing) is waited for before
// libcrypto's own exit clean-up runs: a session that closes after that clean-up calls into a
// torn-down libcrypto and the exit crashes.

#include "Files/BackgroundWork.h"
#include "Files/Operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <thread>

namespace orbilane {
namespace {

std::atomic<bool> workUsesCrypto{false};
std::atomic<bool> programExiting{false};

// As a program that connects over SSH on a background thread: the work is the first to use
// libcrypto, so libcrypto registers its exit clean-up after the work started. The program then
// exits while the work still uses libcrypto.
[[noreturn]] void exitWhileWorkUsesCrypto() {
    BackgroundWork::start([] {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) std::_Exit(2);
        workUsesCrypto = true;
        while (!programExiting) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            if (RAND_bytes(bytes, sizeof bytes) != 1) std::_Exit(3);
        }
    });
    while (!workUsesCrypto) std::this_thread::yield();
    // Registered last, so the first thing exit does.
    std::atexit([] { programExiting = true; });
    std::exit(0);
}

TEST(BackgroundWorkTest, ExitWaitsForRunningWorkBeforeLibcryptoCleansUp) {
    // A fresh process, so that nothing else has used libcrypto before the work does.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileWorkUsesCrypto(), ::testing::ExitedWithCode(0), "");
}

// What an operation's completion holds (a session, a file system) is let go on the queue's
// worker after those waiting for the operation have gone on; that release, however slow, is
// over before the process exit's clean-up.
struct SlowRelease {
    ~SlowRelease() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fputs("released\n", stderr);
    }
};

[[noreturn]] void exitRightAfterAnOperationFinished() {
    OperationQueue queue(1);
    auto operation = Operation::withBlock([] {});
    auto held = std::make_shared<SlowRelease>();
    operation->setCompletion([held] {});
    held.reset();
    queue.add(operation);
    operation->waitUntilFinished();
    std::exit(0);
}

TEST(BackgroundWorkTest, ExitWaitsUntilAQueueWorkerHasLetGoOfItsOperation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitRightAfterAnOperationFinished(), ::testing::ExitedWithCode(0), ::testing::HasSubstr("released"));
}

}  // namespace
}  // namespace orbilane
