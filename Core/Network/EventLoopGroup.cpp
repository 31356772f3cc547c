#include "Core/Network/EventLoopGroup.h"

#include "Platform/Log.h"

#include <pthread.h>

#include <algorithm>

namespace orbilane {

EventLoopGroup::EventLoopGroup(std::string name, std::size_t threads)
    : name_(std::move(name)),
      context_(std::make_unique<asio::io_context>(static_cast<int>(std::max<std::size_t>(threads, 1)))) {
    work_.emplace(asio::make_work_guard(*context_));
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        std::string threadName = threads == 1 ? name_ : name_ + " " + std::to_string(i + 1);
        // A thread holds the loop, not the group: it may outlive the group (see the destructor).
        threads_.emplace_back([context = context_.get(), name = std::move(threadName)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (const std::exception& e) {
                    // A handler must never throw; keep the loop alive for the other links if one does.
                    Logger::network().fault("Event loop {}: uncaught exception: {}", name, e.what());
                }
            }
        });
    }
}

bool EventLoopGroup::isInLoopThread() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
}

EventLoopGroup::~EventLoopGroup() {
    work_.reset();
    context_->stop();
    if (!isInLoopThread()) {
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        return;
    }
    // Released by one of its own handlers: the loop is still on this thread's stack, so it is
    // freed only after every thread has returned.
    std::thread([context = std::move(context_), threads = std::move(threads_)]() mutable {
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        context.reset();
    }).detach();
}

void EventLoopGroup::shutdown() {
    work_.reset();
    context_->stop();
    if (isInLoopThread()) return;
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace orbilane
