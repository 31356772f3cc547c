// The D-Bus connection on a private bus: calls and their errors, where answers run, signal
// subscriptions, exported properties, name ownership, and what happens to waiting calls when
// the peer, the bus or the connection itself goes away.

#include "Platform/DBus/DBusConnection.h"

#include "fakes/FakeDBusService.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/PrivateDBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace orbilane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* serviceName = "org.zentrovia.Test";
constexpr const char* servicePath = "/org/zentrovia/Test";
constexpr const char* serviceInterface = "org.zentrovia.Test";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

DBusMethodCall serviceCall(const std::string& member, std::vector<DBusValue> args = {}) {
    return {serviceName, servicePath, serviceInterface, member, std::move(args)};
}

DBusMethodCall ping() { return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"}; }

std::string ownerOf(DBusConnection& connection, const std::string& name) {
    auto reply = connection.callSync(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", {name}});
    return reply ? reply->front().get<std::string>().value_or("") : "";
}

// A value another thread hands over.
template <class T>
class HandOver {
public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_.emplace(std::move(value));
    }
    bool ready() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    T take() {
        std::lock_guard lock(mutex_);
        return std::move(*value_);
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

class DBusConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        ASSERT_TRUE(service.ready());
        client = bus.connect();
        ASSERT_TRUE(client);
    }

    // Calls on the client; the answer arrives on the main queue.
    DBusReply callAndWait(DBusMethodCall call) {
        auto reply = std::make_shared<HandOver<std::pair<bool, DBusReply>>>();
        client->call(std::move(call), main,
                     [this, reply](DBusReply answer) { reply->set({main->isMainThread(), std::move(answer)}); });
        if (!main->runUntil([&] { return reply->ready(); })) return DBusReply(unexpected(DBusError{"test.NoAnswer", ""}));
        auto [onMain, answer] = reply->take();
        EXPECT_TRUE(onMain);
        return std::move(answer);
    }

    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    PrivateDBus bus;
    FakeDBusService service{bus.address(), serviceName};
    std::shared_ptr<DBusConnection> client;
};

TEST_F(DBusConnectionTest, CallsAnswerWithTheirValuesOrTheirErrors) {
    std::mutex mutex;
    std::vector<DBusMethodInvocation> later;
    service.add(servicePath, {DBusInterface(serviceInterface)
                                  .method("Add", "ii", "i",
                                          [](DBusMethodInvocation call) {
                                              auto [a, b] = *readDBusArgs<std::int32_t, std::int32_t>(call.args());
                                              call.reply({a + b});
                                          })
                                  .method("Nothing", "", "")
                                  .method("Fail", "", "",
                                          [](DBusMethodInvocation call) {
                                              call.fail({"org.zentrovia.Test.Error.Broken", "it broke"});
                                          })
                                  .method("Drop", "", "", [](DBusMethodInvocation) {})
                                  .method("Later", "s", "s", [&](DBusMethodInvocation call) {
                                      std::lock_guard lock(mutex);
                                      later.push_back(std::move(call));
                                  })});

    const struct {
        const char* name;
        DBusMethodCall call;
        std::vector<DBusValue> values;
        std::string error;
    } cases[] = {
        {"values", serviceCall("Add", {2, 3}), {5}, ""},
        {"no values", serviceCall("Nothing"), {}, ""},
        {"the service's error", serviceCall("Fail"), {}, "org.zentrovia.Test.Error.Broken"},
        {"dropped unanswered", serviceCall("Drop"), {}, DBusError::failed},
        {"unknown method", serviceCall("Subtract", {2, 3}), {}, DBusError::unknownMethod},
        {"wrong arguments", serviceCall("Add", {"two", "three"}), {}, DBusError::invalidArgs},
        {"nobody there", {"org.zentrovia.Nobody", servicePath, serviceInterface, "Add"}, {}, DBusError::serviceUnknown},
        {"not a path", {serviceName, "no path", serviceInterface, "Add"}, {}, DBusError::invalidArgs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = callAndWait(c.call);
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << reply.error().describe();
            EXPECT_EQ(*reply, c.values);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().name, c.error) << reply.error().describe();
        }
    }
    EXPECT_EQ(callAndWait(serviceCall("Fail")).error().message, "it broke");

    // Answered later, from another thread; the caller asked to hear it on the bus thread.
    HandOver<std::pair<bool, DBusReply>> reply;
    client->call(serviceCall("Later", {"call"}), DBusConnection::busThread,
                 [&](DBusReply answer) { reply.set({client->isBusThread(), std::move(answer)}); });
    ASSERT_TRUE(main->runUntil([&] {
        std::lock_guard lock(mutex);
        return !later.empty();
    }));
    {
        std::lock_guard lock(mutex);
        later.front().reply({"later " + later.front().args().front().get<std::string>().value_or("")});
        later.front().reply({"twice"});  // only the first answer counts
    }
    ASSERT_TRUE(main->runUntil([&] { return reply.ready(); }));
    const auto [onBusThread, answer] = reply.take();
    EXPECT_TRUE(onBusThread);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::vector<DBusValue>{"later call"});
}

TEST_F(DBusConnectionTest, SynchronousCallsWaitAtMostTheirTimeoutAndNeverOnTheBusThread) {
    service.add(servicePath, {DBusInterface(serviceInterface).method("Hang", "", "", service.hold())});
    const auto timedOut = client->callSync(serviceCall("Hang"), 200ms);
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().name, DBusError::noReply);

    HandOver<DBusReply> fromBusThread;
    client->post([&] { fromBusThread.set(client->callSync(ping())); });
    ASSERT_TRUE(main->runUntil([&] { return fromBusThread.ready(); }));
    const auto refused = fromBusThread.take();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, DBusError::failed);
}

TEST_F(DBusConnectionTest, SignalsReachMatchingSubscriptionsUntilTheyEnd) {
    auto emitter = service.add(servicePath, {DBusInterface(serviceInterface).signal("Changed", "si")});
    std::vector<DBusSignal> narrow;
    std::vector<DBusSignal> wide;
    std::atomic<int> selfEnding{0};
    ObserverToken selfEndingSubscription;
    auto narrowSubscription = client->subscribe({serviceName, servicePath, serviceInterface, "Changed", "wanted"}, main,
                                                [&](const DBusSignal& signal) { narrow.push_back(signal); });
    auto wideSubscription = client->subscribe({"", "", serviceInterface, ""}, main,
                                              [&](const DBusSignal& signal) { wide.push_back(signal); });
    selfEndingSubscription = client->subscribe({"", "", serviceInterface, "Changed"}, DBusConnection::busThread,
                                               [&](const DBusSignal&) {
                                                   ++selfEnding;
                                                   selfEndingSubscription.reset();
                                               });
    ASSERT_TRUE(client->callSync(ping()));  // the rules are in place once a later call is answered

    emitter->emitSignal(serviceInterface, "Changed", {"other", 1});
    emitter->emitSignal(serviceInterface, "Changed", {"wanted", 2});
    ASSERT_TRUE(main->runUntil([&] { return wide.size() == 2 && !narrow.empty(); }));
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_EQ(narrow[0].args, (std::vector<DBusValue>{"wanted", 2}));
    EXPECT_EQ(narrow[0].sender, service.uniqueName());
    EXPECT_EQ(narrow[0].path, servicePath);
    EXPECT_EQ(narrow[0].member, "Changed");
    EXPECT_EQ(wide[0].args, (std::vector<DBusValue>{"other", 1}));

    narrowSubscription.reset();
    emitter->emitSignal(serviceInterface, "Changed", {"wanted", 3});
    ASSERT_TRUE(main->runUntil([&] { return wide.size() == 3; }));
    EXPECT_EQ(narrow.size(), 1u);
    EXPECT_EQ(selfEnding.load(), 1);
}

TEST_F(DBusConnectionTest, PropertiesAnswerGetGetAllAndSetAndAnnounceTheirChanges) {
    LogCapture logs;
    std::mutex mutex;
    std::vector<DBusValue> setByPeers;
    auto object = service.add(servicePath, {DBusInterface(serviceInterface)
                                                .property("Name", "first")
                                                .property("Level", 1, DBusPropertyUpdate::invalidates)
                                                .property("Serial", "S-1", DBusPropertyUpdate::constant)
                                                .writableProperty("Volume", 0.5, [&](const DBusValue& value) {
                                                    std::lock_guard lock(mutex);
                                                    setByPeers.push_back(value);
                                                })});
    ASSERT_TRUE(object);
    service.addObjectManager("/org/zentrovia");
    std::vector<DBusSignal> changes;
    auto subscription = client->subscribe({serviceName, servicePath, propertiesInterface, "PropertiesChanged"}, main,
                                          [&](const DBusSignal& signal) { changes.push_back(signal); });
    const auto get = [&](const char* name) {
        auto reply = client->callSync({serviceName, servicePath, propertiesInterface, "Get", {serviceInterface, name}});
        return reply ? reply->front().get<DBusValue>() : std::nullopt;
    };
    const auto set = [&](const char* name, DBusValue value) {
        return client->callSync(
            {serviceName, servicePath, propertiesInterface, "Set", {serviceInterface, name, DBusValue::variant(value)}});
    };

    EXPECT_EQ(get("Name"), DBusValue("first"));
    auto all = client->callSync({serviceName, servicePath, propertiesInterface, "GetAll", {serviceInterface}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->front().get<DBusProperties>(),
              (DBusProperties{{"Name", "first"}, {"Level", 1}, {"Serial", "S-1"}, {"Volume", 0.5}}));

    object->setProperty(serviceInterface, "Name", "second");
    object->setProperty(serviceInterface, "Level", 2);
    object->setProperty(serviceInterface, "Name", 3);  // not its type: refused
    EXPECT_TRUE(logs.contains("general", "has no property org.zentrovia.Test.Name of type i"));
    ASSERT_TRUE(main->runUntil([&] { return changes.size() == 2; }));
    EXPECT_TRUE(set("Volume", 0.25));
    const struct {
        const char* name;
        DBusValue value;
        std::string error;
    } refusals[] = {
        {"Name", "mine", DBusError::propertyReadOnly},
        {"Volume", "loud", DBusError::invalidArgs},
        {"Colour", "red", DBusError::unknownProperty},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const auto reply = set(refusal.name, refusal.value);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().name, refusal.error);
    }

    ASSERT_TRUE(main->runUntil([&] { return changes.size() == 3; }));
    const std::vector<std::string> none;
    EXPECT_EQ(changes[0].args, (std::vector<DBusValue>{serviceInterface, DBusProperties{{"Name", "second"}}, none}));
    EXPECT_EQ(changes[1].args,
              (std::vector<DBusValue>{serviceInterface, DBusProperties{}, std::vector<std::string>{"Level"}}));
    EXPECT_EQ(changes[2].args, (std::vector<DBusValue>{serviceInterface, DBusProperties{{"Volume", 0.25}}, none}));
    EXPECT_EQ(get("Name"), DBusValue("second"));
    EXPECT_EQ(get("Level"), DBusValue(2));
    EXPECT_EQ(object->property(serviceInterface, "Volume"), DBusValue(0.25));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(setByPeers, std::vector<DBusValue>{0.25});
    }

    // The object manager lists the object with the values it has now.
    auto managed = client->callSync({serviceName, "/org/zentrovia", "org.freedesktop.DBus.ObjectManager",
                                     "GetManagedObjects"});
    ASSERT_TRUE(managed) << managed.error().describe();
    auto objects = readDBusArgs<std::map<std::string, std::map<std::string, DBusProperties>>>(*managed);
    ASSERT_TRUE(objects);
    EXPECT_EQ(std::get<0>(*objects)[servicePath][serviceInterface]["Name"], DBusValue("second"));
}

TEST_F(DBusConnectionTest, ObjectsAnswerOnTheQueueTheyWereExportedWithUntilUnexported) {
    const auto where = [&](DBusMethodInvocation call) { call.reply({main->isMainThread()}); };
    auto exported = client->exportObject("/queued", {DBusInterface("org.zentrovia.Queued").method("Where", "", "b", where)},
                                         main);
    ASSERT_TRUE(exported) << exported.error().describe();
    auto clash = client->exportObject("/queued", {DBusInterface("org.zentrovia.Queued")}, main);
    EXPECT_FALSE(clash);

    // From the service, whose answers arrive on its bus thread while the main queue runs.
    const auto callWhere = [&] {
        auto reply = std::make_shared<HandOver<DBusReply>>();
        service.connection().call({client->uniqueName(), "/queued", "org.zentrovia.Queued", "Where"},
                                  DBusConnection::busThread, [reply](DBusReply answer) { reply->set(std::move(answer)); });
        if (!main->runUntil([&] { return reply->ready(); })) return DBusReply(unexpected(DBusError{"test.NoAnswer", ""}));
        return reply->take();
    };
    const auto answered = callWhere();
    ASSERT_TRUE(answered) << answered.error().describe();
    EXPECT_EQ(*answered, std::vector<DBusValue>{true});

    exported->reset();
    const auto gone = callWhere();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().name, DBusError::unknownObject);
}

TEST_F(DBusConnectionTest, ANameHasOneOwnerAtATime) {
    auto other = bus.connect();
    ASSERT_TRUE(other);
    const auto taken = other->requestName(serviceName);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().name, DBusError::nameTaken);

    EXPECT_TRUE(service.connection().releaseName(serviceName));
    EXPECT_FALSE(service.connection().releaseName(serviceName));
    EXPECT_TRUE(other->requestName(serviceName));
    EXPECT_EQ(ownerOf(*client, serviceName), other->uniqueName());

    // An owner that allows it gives the name up to one that asks to replace it.
    const std::string shared = "org.zentrovia.Shared";
    ASSERT_TRUE(client->requestName(shared, {.allowReplacement = true}));
    EXPECT_FALSE(other->requestName(shared));
    EXPECT_EQ(ownerOf(*client, shared), client->uniqueName());
    EXPECT_TRUE(other->requestName(shared, {.replaceExisting = true}));
    EXPECT_EQ(ownerOf(*client, shared), other->uniqueName());
}

TEST(DBusConnectionLossTest, ACallWhosePeerOrBusGoesAwayEndsWithAnError) {
    for (const bool busStops : {false, true}) {
        SCOPED_TRACE(busStops ? "the bus stops" : "the peer leaves");
        auto main = std::make_shared<ManualMainQueue>();
        PrivateDBus bus;
        ASSERT_TRUE(bus.running());
        FakeDBusService peer(bus.address(), "org.zentrovia.Peer");
        ASSERT_TRUE(peer.ready());
        peer.add("/peer", {DBusInterface("org.zentrovia.Peer").method("Hang", "", "", peer.hold())});
        auto caller = bus.connect();
        ASSERT_TRUE(caller);
        bool lost = false;
        auto watch = caller->onDisconnected(main, [&] { lost = true; });
        std::optional<DBusReply> reply;
        caller->call({"org.zentrovia.Peer", "/peer", "org.zentrovia.Peer", "Hang"}, main,
                     [&](DBusReply answer) { reply.emplace(std::move(answer)); });
        ASSERT_TRUE(peer.waitForCall("Hang"));

        if (busStops) {
            bus.stop();
        } else {
            peer.disconnect();
        }
        ASSERT_TRUE(main->runUntil([&] { return reply.has_value(); }));
        EXPECT_FALSE(*reply);
        if (busStops) {
            ASSERT_TRUE(main->runUntil([&] { return lost; }));
            EXPECT_FALSE(caller->isConnected());
            const auto after = caller->callSync(ping());
            ASSERT_FALSE(after);
            EXPECT_EQ(after.error().name, DBusError::disconnected);
        } else {
            EXPECT_TRUE(caller->callSync(ping()));
            EXPECT_TRUE(caller->isConnected());
        }
    }
}

TEST_F(DBusConnectionTest, ClosingAnswersEveryWaitingCallOnceAndLaterCallsAtOnce) {
    service.add(servicePath, {DBusInterface(serviceInterface).method("Hang", "", "", service.hold())});
    std::vector<DBusReply> onMain;
    std::mutex mutex;
    std::vector<DBusReply> onBusThread;
    for (int i = 0; i < 3; ++i) {
        client->call(serviceCall("Hang"), main, [&](DBusReply reply) { onMain.push_back(std::move(reply)); });
    }
    client->call(serviceCall("Hang"), DBusConnection::busThread, [&](DBusReply reply) {
        std::lock_guard lock(mutex);
        onBusThread.push_back(std::move(reply));
    });
    ASSERT_TRUE(main->runUntil([&] { return service.heldCount() == 4; }));
    bool lost = false;
    auto watch = client->onDisconnected(main, [&] { lost = true; });

    client->close();
    EXPECT_FALSE(client->isConnected());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(onBusThread.size(), 1u);  // answered before close() returned
        EXPECT_EQ(onBusThread[0].error().name, DBusError::disconnected);
    }
    main->runPending();
    ASSERT_EQ(onMain.size(), 3u);
    for (const auto& reply : onMain) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().name, DBusError::disconnected);
    }
    EXPECT_FALSE(lost);  // closing is not losing the bus

    const auto after = client->callSync(serviceCall("Hang"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().name, DBusError::disconnected);
    std::optional<DBusReply> late;
    client->call(serviceCall("Hang"), main, [&](DBusReply reply) { late.emplace(std::move(reply)); });
    main->runPending();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->error().name, DBusError::disconnected);
    client->close();  // again: nothing happens
    EXPECT_EQ(service.heldCount(), 4u);
}

TEST_F(DBusConnectionTest, AConnectionClosedOrReleasedOnItsOwnThreadWindsDown) {
    std::atomic<bool> closed{false};
    client->call(ping(), DBusConnection::busThread, [&, raw = client.get()](DBusReply) {
        raw->close();
        closed = true;
    });
    ASSERT_TRUE(main->runUntil([&] { return closed.load(); }));
    const auto after = client->callSync(ping());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().name, DBusError::disconnected);

    // The last reference goes inside the connection's own callback.
    auto released = bus.connect();
    ASSERT_TRUE(released);
    std::weak_ptr<DBusConnection> weak = released;
    auto* raw = released.get();
    raw->call(ping(), DBusConnection::busThread, [keep = std::move(released)](DBusReply) {});
    ASSERT_TRUE(main->runUntil([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace orbilane::testing
