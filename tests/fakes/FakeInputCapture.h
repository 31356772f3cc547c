#pragma once
// An input capture without a display: the test says whether it is available and how a start
// goes, and feeds events to the handler the service gave it.

#include "Platform/InputCapture.h"

#include <string>
#include <vector>

namespace orbilane::testing {

class FakeInputCapture final : public InputCapture {
public:
    bool available = true;
    Start result = Start::grabbed;
    std::vector<std::string> calls;  // "start", "stop"
    std::function<void(const CapturedEvent&)> handler;

    bool isAvailable() override { return available; }
    Start start(std::function<void(const CapturedEvent&)> h) override {
        calls.push_back("start");
        if (result != Start::failed) handler = std::move(h);
        return result;
    }
    void stop() override {
        calls.push_back("stop");
        handler = nullptr;
    }
    bool active() const { return static_cast<bool>(handler); }
    void emit(const CapturedEvent& event) const {
        if (handler) handler(event);
    }
};

}  // namespace orbilane::testing
