#pragma once
// The SMS compose window without widgets: the test fills in recipients and text, presses
// Send and reads what the window was told (shown, cleared, closed, alerts).

#include "Services/Telephony/SmsComposer.h"

#include <string>
#include <utility>
#include <vector>

namespace orbilane::testing {

class FakeSmsComposer final : public SmsComposer {
public:
    void setSendHandler(SendHandler handler) override { handler_ = std::move(handler); }
    bool hasSendHandler() const override { return static_cast<bool>(handler_); }
    void clear() override {
        ++clearCount;
        numbers.clear();
        body.clear();
    }
    void show() override {
        ++showCount;
        visible = true;
    }
    void close() override { visible = false; }
    void alert(const std::string& title, const std::string& text) override { alerts.push_back({title, text}); }
    std::string messageBody() const override { return body; }
    std::vector<std::string> phoneNumbers() const override { return numbers; }

    // The user presses Send (the window enables it only with text and a recipient).
    void send() {
        if (handler_ && !body.empty() && !numbers.empty()) {
            auto handler = handler_;
            handler(*this);
        }
    }

    std::vector<std::string> numbers;
    std::string body;
    int clearCount = 0;
    int showCount = 0;
    bool visible = false;
    std::vector<std::pair<std::string, std::string>> alerts;

private:
    SendHandler handler_;
};

}  // namespace orbilane::testing
