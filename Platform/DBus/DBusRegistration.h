#pragma once
// Keeps something registered on a bus connection (a signal subscription, a disconnect
// handler, an object manager) for as long as it lives. Destroying or resetting it ends the
// registration: no handler of it starts afterwards, from any thread. Outliving the connection
// is fine.

#include <functional>
#include <utility>

namespace orbilane {

class DBusRegistration {
public:
    DBusRegistration() = default;
    explicit DBusRegistration(std::function<void()> release) : release_(std::move(release)) {}
    ~DBusRegistration() { reset(); }
    DBusRegistration(DBusRegistration&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    DBusRegistration& operator=(DBusRegistration&& other) noexcept {
        if (this != &other) {
            reset();
            release_ = std::exchange(other.release_, nullptr);
        }
        return *this;
    }
    DBusRegistration(const DBusRegistration&) = delete;
    DBusRegistration& operator=(const DBusRegistration&) = delete;

    void reset() {
        if (auto release = std::exchange(release_, nullptr)) release();
    }
    explicit operator bool() const { return static_cast<bool>(release_); }

private:
    std::function<void()> release_;
};

}  // namespace orbilane
