#include "Platform/SerialQueue.h"

#include "Platform/RunLoopMainQueue.h"

#include <pthread.h>

namespace orbilane {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), loop_(std::make_shared<RunLoopMainQueue>()) {
    // The kernel keeps 15 bytes of a thread name: keep the label's last part, which says most.
    std::string threadName = label_.substr(label_.find_last_of('.') + 1).substr(0, 15);
    thread_ = std::thread([loop = loop_, threadName] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        loop->run();
    });
    // post() before the loop's first run() is fine, but isMainThread() needs the loop's thread
    // recorded: wait until it runs something.
    loop_->invokeSync([] {});
}

SerialQueue::~SerialQueue() {
    loop_->stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialQueue::post(std::function<void()> fn) {
    loop_->post(std::move(fn));
}

std::shared_ptr<ScheduledCall> SerialQueue::postAfter(Duration delay, std::function<void()> fn) {
    return loop_->postAfter(delay, std::move(fn));
}

bool SerialQueue::isMainThread() const {
    return loop_->isMainThread();
}

}  // namespace orbilane
