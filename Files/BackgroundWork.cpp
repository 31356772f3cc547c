#include "Files/BackgroundWork.h"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace orbilane::BackgroundWork {

namespace {

constexpr auto patienceAtExit = std::chrono::seconds(5);

struct Tracker {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

// Never destroyed: work that outlasts the wait at exit may still touch it.
Tracker& tracker() {
    static Tracker* const instance = [] {
        auto* made = new Tracker;
        // Exit handlers run last-registered first, and libcrypto registers its clean-up when
        // first used, often by the work itself (an SSH connection). Initialised before our wait
        // is registered, it cleans up after the wait instead of under work still using it.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        std::atexit([] {
            auto& t = tracker();
            std::unique_lock lock(t.mutex);
            t.done.wait_for(lock, patienceAtExit, [&] { return t.running == 0; });
        });
        return made;
    }();
    return *instance;
}

}  // namespace

void start(std::function<void()> work) {
    auto& t = tracker();
    {
        std::lock_guard lock(t.mutex);
        ++t.running;
    }
    std::thread([work = std::move(work), &t]() mutable {
        work();
        work = nullptr;
        std::lock_guard lock(t.mutex);
        --t.running;
        t.done.notify_all();
    }).detach();
}

}  // namespace orbilane::BackgroundWork
