#pragma once
// A network path monitor driven by the test: nothing is reported until the test calls
// deliver(), on the test's own thread (standing in for the monitor's queue).

#include "Platform/NetworkPathMonitor.h"

#include <memory>
#include <mutex>
#include <string>

namespace orbilane::testing {

class FakeNetworkPathMonitor final : public NetworkPathMonitor {
public:
    void start(UpdateHandler handler) override {
        std::lock_guard lock(mutex_);
        ++starts_;
        if (!cancelled_) handler_ = std::move(handler);
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        handler_ = nullptr;
    }

    // False when nobody listens (not started, or cancelled).
    bool deliver(const NetworkPath& path) {
        UpdateHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (!handler) return false;
        handler(path);
        return true;
    }
    bool deliverSatisfied(const std::string& interface = "lan0", const std::string& address = "10.0.0.1/24") {
        return deliver(satisfied(interface, address));
    }
    bool deliverUnsatisfied() { return deliver(NetworkPath{}); }

    int startCount() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    static NetworkPath satisfied(const std::string& interface = "lan0", const std::string& address = "10.0.0.1/24") {
        NetworkPath path;
        path.status = NetworkPath::Status::satisfied;
        path.interfaces.push_back({interface, 2, {address}});
        return path;
    }

private:
    mutable std::mutex mutex_;
    UpdateHandler handler_;
    int starts_ = 0;
    bool cancelled_ = false;
};

}  // namespace orbilane::testing
