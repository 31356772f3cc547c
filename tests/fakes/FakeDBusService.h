#pragma once
// A service on a test bus: a connection of its own (owning a well-known name when given one),
// objects exported in a line or two, and a record of every method call they get. Handlers run
// on the service's bus thread; a method without one answers with no values.
//
//     FakeDBusService bluez(bus.address(), "org.bluez");
//     auto adapter = bluez.add("/org/bluez/hci0", {DBusInterface("org.bluez.Adapter1")
//                                                      .property("Powered", false)
//                                                      .method("StartDiscovery", "", "")});
//     ASSERT_TRUE(bluez.waitForCall("StartDiscovery"));
//     adapter->setProperty("org.bluez.Adapter1", "Powered", true);

#include "Platform/DBus/DBusConnection.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

class FakeDBusService {
public:
    using Call = DBusMethodInvocation::Call;

    explicit FakeDBusService(const std::string& address, const std::string& name = {});
    // Closes the connection first, so calls still held get no answer from us.
    ~FakeDBusService();
    FakeDBusService(const FakeDBusService&) = delete;
    FakeDBusService& operator=(const FakeDBusService&) = delete;

    // Connected, and owning the name when one was asked for.
    bool ready() const { return connection_ && ready_; }
    DBusConnection& connection() const { return *connection_; }
    const std::string& uniqueName() const { return connection_->uniqueName(); }

    // Exports an object, kept while the service lives (or until unexport()), whose method calls
    // are recorded before their handlers run; null (and a test failure) when the bus refuses it.
    std::shared_ptr<DBusExportedObject> add(const std::string& path, std::vector<DBusInterface> interfaces);
    // org.freedesktop.DBus.ObjectManager at `path`, kept while the service lives.
    void addObjectManager(const std::string& path);

    // A handler that keeps each call unanswered for as long as the service lives.
    DBusMethodHandler hold();
    std::size_t heldCount() const;

    // The service leaves the bus at once, without answering what it holds.
    void disconnect();

    std::vector<Call> calls() const;
    bool called(const std::string& member) const;
    // The first call of `member` (made before or during the wait), once recorded: its handler
    // may still be running.
    std::optional<Call> waitForCall(const std::string& member,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::shared_ptr<DBusConnection> connection_;
    bool ready_ = false;
    std::vector<ObserverToken> registrations_;
    std::vector<std::shared_ptr<DBusExportedObject>> objects_;
    mutable std::mutex mutex_;
    mutable std::condition_variable called_;
    std::vector<Call> calls_;
    std::vector<DBusMethodInvocation> held_;
};

}  // namespace orbilane::testing
