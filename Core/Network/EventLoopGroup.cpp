#include "Core/Network/EventLoopGroup.h"

#include "Platform/Log.h"

#include <pthread.h>

namespace orbilane {

EventLoopGroup::EventLoopGroup(std::string name)
    : name_(std::move(name)), context_(std::make_unique<asio::io_context>(1)) {
    work_.emplace(asio::make_work_guard(*context_));
    // The thread holds the loop, not the group: it may outlive the group (see the destructor).
    thread_ = std::thread([context = context_.get(), name = name_] {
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

EventLoopGroup::~EventLoopGroup() {
    work_.reset();
    context_->stop();
    if (!thread_.joinable()) return;
    if (!isInLoopThread()) {
        thread_.join();
        return;
    }
    // Released by one of its own handlers: the loop is still on this thread's stack, so it is
    // freed only after that thread has returned.
    std::thread([context = std::move(context_), loop = std::move(thread_)]() mutable {
        loop.join();
        context.reset();
    }).detach();
}

void EventLoopGroup::shutdown() {
    work_.reset();
    context_->stop();
    if (thread_.joinable() && !isInLoopThread()) thread_.join();
}

}  // namespace orbilane
