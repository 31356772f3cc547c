#pragma once
// In-process notifications by name. Observers run on the posting thread, in the order they
// were added; an observer lives as long as its token.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace orbilane {

struct Notification {
    std::string name;
    const void* object = nullptr;
    std::any userInfo;
};

class ObserverToken {
public:
    ObserverToken() = default;
    explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
    ObserverToken(ObserverToken&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
    ObserverToken& operator=(ObserverToken&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::exchange(other.remove_, nullptr);
        }
        return *this;
    }
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }

    void reset() {
        if (auto remove = std::exchange(remove_, nullptr)) remove();
    }
    explicit operator bool() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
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
