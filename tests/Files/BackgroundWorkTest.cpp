// Work still running when the program exits (SSH sessions closing) is waited for before
// libcrypto's own exit clean-up runs: a session that closes after that clean-up calls into a
// torn-down libcrypto and the exit crashes.

#include "Files/BackgroundWork.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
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

}  // namespace
}  // namespace orbilane
