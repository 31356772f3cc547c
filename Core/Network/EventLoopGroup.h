#pragma once
// One event loop on its own thread: the LAN, relay and Bluetooth LE transports each run their
// sockets on one of these.

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace orbilane {

class EventLoopGroup {
public:
    explicit EventLoopGroup(std::string name);
    // Safe from any thread, also from one of the loop's own handlers (the loop then winds down
    // on its own and is freed once its thread has returned).
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    asio::io_context& context() { return *context_; }
    const std::string& name() const { return name_; }
    bool isInLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Stops the loop, dropping pending handlers, and joins its thread unless called on it.
    // Idempotent.
    void shutdown();

private:
    std::string name_;
    std::unique_ptr<asio::io_context> context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace orbilane
