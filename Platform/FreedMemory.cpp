#include "Platform/FreedMemory.h"

#include "Platform/MainQueue.h"

#include <malloc.h>

#include <atomic>
#include <memory>

namespace orbilane {

namespace {

std::atomic<bool> releasePending{false};

// Clears the pending mark when the posted call goes, run or dropped with its queue.
struct PendingMark {
    PendingMark() = default;
    PendingMark(const PendingMark&) = delete;
    PendingMark& operator=(const PendingMark&) = delete;
    ~PendingMark() { releasePending.store(false); }
};

}  // namespace

void releaseFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void releaseFreedMemorySoon() {
    auto queue = MainQueue::main();
    if (!queue) {
        releaseFreedMemory();
        return;
    }
    if (releasePending.exchange(true)) return;
    queue->post([mark = std::make_shared<PendingMark>()] {
        releasePending.store(false);
        releaseFreedMemory();
    });
}

}  // namespace orbilane
