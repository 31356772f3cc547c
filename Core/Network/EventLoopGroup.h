#pragma once
// An event loop on threads of its own: the LAN, relay and Bluetooth LE transports each run their
// sockets on a one-thread group; payload transfers share a group of a few threads, where strands
// keep each socket's work in order.

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {

class EventLoopGroup {
public:
    explicit EventLoopGroup(std::string name, std::size_t threads = 1);
    // Safe from any thread, also from one of the loop's own handlers (the loop then winds down
    // on its own and is freed once its threads have returned).
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    asio::io_context& context() { return *context_; }
    const std::string& name() const { return name_; }
    std::size_t threadCount() const { return threads_.size(); }
    bool isInLoopThread() const;

    // Stops the loop, dropping pending handlers, and joins its threads unless called on one of
    // them. Idempotent.
    void shutdown();

private:
    std::string name_;
    std::unique_ptr<asio::io_context> context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace orbilane
