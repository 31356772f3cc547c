#include "Files/BackgroundWork.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orbilane::BackgroundWork {

namespace {

constexpr auto patienceAtExit = std::chrono::seconds(5);

struct Started {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> over;
};

struct Tracker {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    // Threads of start(), joined once their work is over: only a joined thread has also run its
    // thread-local clean-up (libcrypto's among it), which must not overlap libcrypto's exit
    // clean-up.
    std::vector<Started> threads;

    // The threads whose work is over, taken out of the list for joining outside the lock.
    std::vector<std::thread> takeOver() {
        std::vector<std::thread> over;
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->over->load()) {
                over.push_back(std::move(it->thread));
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
        return over;
    }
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
            std::vector<std::thread> over;
            {
                std::unique_lock lock(t.mutex);
                t.done.wait_for(lock, patienceAtExit, [&] { return t.running == 0; });
                over = t.takeOver();
            }
            for (auto& thread : over) thread.join();
        });
        return made;
    }();
    return *instance;
}

}  // namespace

Busy::Busy() {
    auto& t = tracker();
    std::lock_guard lock(t.mutex);
    ++t.running;
}

Busy::~Busy() {
    auto& t = tracker();
    std::lock_guard lock(t.mutex);
    --t.running;
    t.done.notify_all();
}

void start(std::function<void()> work) {
    auto& t = tracker();
    auto over = std::make_shared<std::atomic<bool>>(false);
    auto busy = std::make_unique<Busy>();
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(t.mutex);
        finished = t.takeOver();
        t.threads.push_back({std::thread([work = std::move(work), busy = std::move(busy), over]() mutable {
                                 work();
                                 work = nullptr;
                                 over->store(true);
                                 busy.reset();
                             }),
                             over});
    }
    for (auto& thread : finished) thread.join();
}

}  // namespace orbilane::BackgroundWork
