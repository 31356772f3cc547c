#pragma once
// One event loop on its own thread: the LAN, relay and Bluetooth LE transports each run their
// sockets on one of these.

#include <asio.hpp>

#include <memory>
#include <string>
#include <thread>

namespace orbilane {

class EventLoopGroup {
public:
    explicit EventLoopGroup(std::string name);
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    asio::io_context& context() { return context_; }
    const std::string& name() const { return name_; }
    bool isInLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Stops the loop and joins its thread; pending handlers are dropped. Idempotent.
    void shutdown();

private:
    std::string name_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace orbilane
