#pragma once
// The hand-off signals without a bus: every signal sent is recorded and, as on the bus,
// reaches every observer of it (posted to the observer's queue). `onSend` runs first, at the
// moment of sending, so a test can look at the store then.

#include "Shared/ShareSignals.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace orbilane::testing {

class RecordingShareSignals final : public ShareSignals {
public:
    void send(ShareSignal signal) override {
        if (onSend) onSend(signal);
        sent.push_back(signal);
        for (const auto& observer : observers_) {
            if (observer->signal != signal || !observer->active) continue;
            observer->queue->post([observer] {
                if (observer->active) observer->handler();
            });
        }
    }

    ObserverToken observe(ShareSignal signal, const std::shared_ptr<MainQueue>& queue,
                          std::function<void()> handler) override {
        auto observer = std::make_shared<Observer>(Observer{signal, queue, std::move(handler)});
        observers_.push_back(observer);
        return ObserverToken([observer] { observer->active = false; });
    }

    std::size_t observerCount(ShareSignal signal) const {
        return static_cast<std::size_t>(std::count_if(observers_.begin(), observers_.end(), [&](const auto& observer) {
            return observer->signal == signal && observer->active;
        }));
    }

    std::function<void(ShareSignal)> onSend;
    std::vector<ShareSignal> sent;

private:
    struct Observer {
        ShareSignal signal;
        std::shared_ptr<MainQueue> queue;
        std::function<void()> handler;
        bool active = true;
    };
    std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace orbilane::testing
