#include "Core/Network/EventLoopGroup.h"

#include "Platform/Log.h"

#include <pthread.h>

namespace orbilane {

EventLoopGroup::EventLoopGroup(std::string name)
    : name_(std::move(name)), context_(1), work_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        for (;;) {
            try {
                context_.run();
                return;
            } catch (const std::exception& e) {
                // A handler must never throw; keep the loop alive for the other links if one does.
                Logger::network().fault("Event loop {}: uncaught exception: {}", name_, e.what());
            }
        }
    });
}

EventLoopGroup::~EventLoopGroup() { shutdown(); }

void EventLoopGroup::shutdown() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) {
        if (isInLoopThread()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

}  // namespace orbilane
