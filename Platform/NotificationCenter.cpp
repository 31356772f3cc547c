#include "Platform/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace orbilane {

namespace {

struct Observer {
    std::string name;
    const void* object;
    NotificationCenter::Block block;
    // Cleared on removal, so that a post already under way skips it.
    std::atomic<bool> active{true};
};

}  // namespace

struct NotificationCenter::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> observers;

    void remove(const std::shared_ptr<Observer>& observer) {
        std::shared_ptr<Observer> dropped;
        {
            std::lock_guard lock(mutex);
            observer->active = false;
            for (auto it = observers.begin(); it != observers.end(); ++it) {
                if (*it == observer) {
                    dropped = std::move(*it);
                    observers.erase(it);
                    break;
                }
            }
        }
    }
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: blocks still registered at exit may refer to statics already gone.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, Block block, const void* object) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->block = std::move(block);
    {
        std::lock_guard lock(state_->mutex);
        state_->observers.push_back(observer);
    }
    // The token holds the centre weakly: it may outlive it. The observer itself is held weakly
    // too, so a token does not keep a removed block's captures alive.
    return ObserverToken([weakState = std::weak_ptr<State>(state_), weakObserver = std::weak_ptr<Observer>(observer)] {
        auto state = weakState.lock();
        auto observer = weakObserver.lock();
        if (state && observer) state->remove(observer);
    });
}

void NotificationCenter::post(const std::string& name, const void* object, std::any userInfo) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& observer : state_->observers) {
            if (observer->name == name && (observer->object == nullptr || observer->object == object)) {
                matching.push_back(observer);
            }
        }
    }
    if (matching.empty()) return;
    const Notification notification{name, object, std::move(userInfo)};
    for (const auto& observer : matching) {
        if (observer->active) observer->block(notification);
    }
}

}  // namespace orbilane
