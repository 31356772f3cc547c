#pragma once
// In-process notifications by name. Observers run on the posting thread, in the order they
// were added; an observer lives as long as its token.

#include "Platform/ObserverToken.h"

#include <any>
#include <functional>
#include <memory>
#include <string>

namespace orbilane {

struct Notification {
    std::string name;
    const void* object = nullptr;
    std::any userInfo;
};

class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // Observes notifications of `name`; with `object` set, only those posted with that object.
    [[nodiscard]] ObserverToken addObserver(std::string name, Block block, const void* object = nullptr);
    void post(const std::string& name, const void* object = nullptr, std::any userInfo = {});

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orbilane
