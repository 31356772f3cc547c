#pragma once
// One connection to a D-Bus bus (system, session, or an address), run by a thread of its own
// that owns everything sd-bus; every member is safe from any thread. Every desktop
// integration goes through this: BlueZ, notifications, media players, power, login sessions.
//
// Callbacks (replies, signals, method handlers) run where the caller says: posted to a
// MainQueue, or on the bus thread itself when the queue is DBusConnection::busThread (null).
// Code on the bus thread must not block, and must not make synchronous calls. A subscription
// lives as long as its ObserverToken: reset or destroyed on the thread where its handler runs,
// no call of the handler follows (from another thread, one already starting may still run). A
// token may outlive its connection.
//
// close() (and the destructor) stops and joins the thread. Every call still waiting is then
// answered with DBusError::disconnected, exactly once; later calls fail at once the same way.
// When the bus drops us, waiting calls get errors too and onDisconnected handlers run.

#include "Platform/DBus/DBusError.h"
#include "Platform/DBus/DBusExportedObject.h"
#include "Platform/DBus/DBusInterface.h"
#include "Platform/DBus/DBusMethodInvocation.h"
#include "Platform/ObserverToken.h"
#include "Platform/DBus/DBusValue.h"
#include "Platform/MainQueue.h"
#include "Platform/Result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace orbilane {

struct DBusMethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<DBusValue> args = {};
    // Zero: the bus library's default (25 s).
    std::chrono::milliseconds timeout{0};
    // Whether the bus may start the destination's service to answer.
    bool allowAutoStart = true;
};

struct DBusSignal {
    std::string path;
    std::string interface;
    std::string member;
    std::vector<DBusValue> args = {};
    // Empty when sending: to everyone who listens. Set on signals received.
    std::string destination = {};
    std::string sender = {};
};

// Which signals a subscription receives; empty fields match anything.
struct DBusMatch {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    // The first argument, when it is a string (NameOwnerChanged of one name).
    std::optional<std::string> arg0 = std::nullopt;

    std::string rule() const;
};

// How a name request treats other owners. A request never queues: it owns the name or fails.
struct DBusNameOptions {
    // Another connection that asks with replaceExisting takes the name from us.
    bool allowReplacement = false;
    // Take the name from an owner that allows it.
    bool replaceExisting = false;
};

class DBusConnection : public std::enable_shared_from_this<DBusConnection> {
    struct Passkey {};

public:
    struct Bus;

    // Where a callback runs when it is not posted to a queue.
    static inline const std::shared_ptr<MainQueue> busThread{};
    static constexpr std::chrono::milliseconds defaultSyncTimeout{5000};

    // Connects and waits until the bus has greeted us (a few milliseconds on a live bus, at
    // most `timeout`).
    static Result<std::shared_ptr<DBusConnection>, DBusError> openSystemBus(
        std::chrono::milliseconds timeout = defaultSyncTimeout);
    static Result<std::shared_ptr<DBusConnection>, DBusError> openSessionBus(
        std::chrono::milliseconds timeout = defaultSyncTimeout);
    static Result<std::shared_ptr<DBusConnection>, DBusError> openAddress(
        const std::string& address, std::chrono::milliseconds timeout = defaultSyncTimeout);

    DBusConnection(Passkey, std::shared_ptr<Bus> bus, std::string uniqueName);
    ~DBusConnection();
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;

    // Stops and joins the bus thread; on the bus thread itself it returns at once and the
    // thread winds down after the current callback. Idempotent.
    void close();
    // False once closed or dropped by the bus.
    bool isConnected() const;
    bool isBusThread() const;
    // ":1.42".
    const std::string& uniqueName() const;
    // Runs fn on the bus thread, after what is already queued there; dropped once closed.
    void post(std::function<void()> fn);

    // ---- Calls

    // `done` runs once with the reply values or the error.
    void call(DBusMethodCall call, const std::shared_ptr<MainQueue>& queue, std::function<void(DBusReply)> done);
    // Waits for the reply for at most `timeout`; for start-up paths. Refused on the bus thread.
    DBusReply callSync(DBusMethodCall call, std::chrono::milliseconds timeout = defaultSyncTimeout);

    // ---- Signals

    void emitSignal(DBusSignal signal);
    // The rule is in place on the bus before any later call of this connection is answered.
    ObserverToken subscribe(const DBusMatch& match, const std::shared_ptr<MainQueue>& queue,
                               std::function<void(const DBusSignal&)> handler);
    // Runs once the bus drops the connection (at once if it already has); not on close().
    ObserverToken onDisconnected(const std::shared_ptr<MainQueue>& queue, std::function<void()> handler);

    // ---- Objects

    // Method handlers and property setters' callbacks run on `queue`.
    Result<std::shared_ptr<DBusExportedObject>, DBusError> exportObject(std::string path,
                                                                        std::vector<DBusInterface> interfaces,
                                                                        const std::shared_ptr<MainQueue>& queue);
    // org.freedesktop.DBus.ObjectManager at `path`, listing the objects exported below it.
    Result<ObserverToken, DBusError> addObjectManager(const std::string& path);

    // ---- Names

    // Fails with DBusError::nameTaken when another connection keeps the name.
    Result<void, DBusError> requestName(const std::string& name, DBusNameOptions options = {},
                                        std::chrono::milliseconds timeout = defaultSyncTimeout);
    Result<void, DBusError> releaseName(const std::string& name,
                                        std::chrono::milliseconds timeout = defaultSyncTimeout);

private:
    // Runs `open` for a started sd-bus connection, then the bus thread.
    static Result<std::shared_ptr<DBusConnection>, DBusError> start(const std::function<int(sd_bus**)>& open,
                                                                    std::chrono::milliseconds timeout);

    std::shared_ptr<Bus> bus_;
    std::string uniqueName_;
};

}  // namespace orbilane
