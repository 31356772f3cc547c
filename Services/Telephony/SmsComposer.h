#pragma once
// The SMS compose window as the telephony service drives it: one window for all devices; each
// "Send SMS" installs a new send handler, clears the window and shows it. The window calls the
// handler when the user sends; it never builds packets or knows a device. The program backs
// it with a Qt window (UI/Controllers/SendMessageWindowController), tests with a fake.

#include <functional>
#include <string>
#include <vector>

namespace orbilane {

class SmsComposer {
public:
    using SendHandler = std::function<void(SmsComposer&)>;

    virtual ~SmsComposer() = default;

    // Replaces the handler; an empty one removes it.
    virtual void setSendHandler(SendHandler handler) = 0;
    virtual bool hasSendHandler() const = 0;
    // Empties the recipients and the message.
    virtual void clear() = 0;
    virtual void show() = 0;
    virtual void close() = 0;
    // Tells the user, over the window, that something was not done; the window stays.
    virtual void alert(const std::string& title, const std::string& text) = 0;

    virtual std::string messageBody() const = 0;
    // One number per recipient, in recipient order.
    virtual std::vector<std::string> phoneNumbers() const = 0;
};

}  // namespace orbilane
