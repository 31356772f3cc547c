// D-Bus values: every kind survives a trip over a real bus with its signature, and the typed
// helpers read what fits and refuse what does not.

#include "Platform/DBus/DBusValue.h"

#include "fakes/FakeDBusService.h"
#include "fakes/PrivateDBus.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

namespace orbilane::testing {
namespace {

using Objects = std::map<DBusObjectPath, std::map<std::string, DBusProperties>>;

DBusUnixFd pipeEnd() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    close(fds[1]);
    return DBusUnixFd::adopt(fds[0]);
}

TEST(DBusValueTest, EveryKindMakesARoundTripOverTheBus) {
    PrivateDBus bus;
    ASSERT_TRUE(bus.running());
    FakeDBusService service(bus.address(), "org.zentrovia.Echo");
    ASSERT_TRUE(service.ready());
    service.add("/echo", {DBusInterface("org.zentrovia.Echo").method("Echo", "v", "v", [](DBusMethodInvocation call) {
                    call.reply(call.args());
                })});
    auto client = bus.connect();
    ASSERT_TRUE(client);

    const DBusProperties nested{
        {"number", DBusValue::variant(DBusValue::variant(std::int32_t(7)))},
        {"inner", DBusProperties{{"deep", std::vector<std::string>{"a", "b"}}}},
        {"empty", DBusProperties{}},
    };
    const struct {
        const char* name;
        DBusValue value;
        std::string signature;
    } cases[] = {
        {"byte", std::uint8_t(0xFF), "y"},
        {"true", true, "b"},
        {"false", false, "b"},
        {"int16", std::int16_t(-32768), "n"},
        {"uint16", std::uint16_t(65535), "q"},
        {"int32", std::numeric_limits<std::int32_t>::min(), "i"},
        {"uint32", std::numeric_limits<std::uint32_t>::max(), "u"},
        {"int64", std::numeric_limits<std::int64_t>::min(), "x"},
        {"uint64", std::numeric_limits<std::uint64_t>::max(), "t"},
        {"double", -0.125, "d"},
        {"string", "gr\xC3\xBC\xC3\x9F dich", "s"},
        {"empty string", "", "s"},
        {"object path", DBusObjectPath{"/org/bluez/hci0"}, "o"},
        {"signature", DBusSignature{"a{sv}"}, "g"},
        {"file descriptor", pipeEnd(), "h"},
        {"array", std::vector<std::int32_t>{1, -2, 3}, "ai"},
        {"empty array", std::vector<std::string>{}, "as"},
        {"bytes with zeros", DBusValue::byteArray(std::string("a\0b\n", 4)), "ay"},
        {"empty bytes", DBusValue::byteArray(""), "ay"},
        {"nested variants and dictionaries", nested, "a{sv}"},
        {"objects of a manager",
         Objects{{DBusObjectPath{"/org/bluez/hci0"}, {{"org.bluez.Adapter1", {{"Powered", true}}}}}},
         "a{oa{sa{sv}}}"},
        {"struct", std::tuple<std::int32_t, std::string>{4, "four"}, "(is)"},
        {"array of structs", std::vector<std::tuple<std::string, DBusValue>>{{"a", DBusValue(1.5)}}, "a(sv)"},
        {"dictionary of integers", std::map<std::int32_t, std::string>{{1, "one"}, {2, "two"}}, "a{is}"},
        {"variant of a variant", DBusValue::variant(DBusValue::variant("deep")), "v"},
        {"array of byte arrays", std::vector<std::vector<std::uint8_t>>{{1, 2}, {}}, "aay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.value.isValid());
        EXPECT_EQ(c.value.signature(), c.signature);
        auto reply = client->callSync({"org.zentrovia.Echo", "/echo", "org.zentrovia.Echo", "Echo",
                                       {DBusValue::variant(c.value)}});
        ASSERT_TRUE(reply) << reply.error().describe();
        ASSERT_EQ(reply->size(), 1u);
        const auto echoed = reply->front().get<DBusValue>();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->signature(), c.signature);
        EXPECT_EQ(*echoed, c.value) << echoed->describe() << " != " << c.value.describe();
    }
}

TEST(DBusValueTest, TypedReadsTakeWhatFitsAndRefuseTheRest) {
    const DBusProperties properties{{"Powered", true}, {"RSSI", std::int16_t(-60)}, {"Name", "phone"}};
    const DBusValue value = properties;
    EXPECT_EQ(value.signature(), "a{sv}");
    EXPECT_TRUE(value.isDictionary());
    EXPECT_EQ(value.get<DBusProperties>(), properties);
    EXPECT_EQ(properties.at("RSSI").integer(), -60);
    EXPECT_EQ(DBusValue(std::uint64_t(1) << 63).integer(), std::nullopt);

    // Strict types, with one convenience: a string reads an object path too.
    EXPECT_EQ(DBusValue(DBusObjectPath{"/a"}).get<std::string>(), "/a");
    EXPECT_EQ(DBusValue("/a").get<DBusObjectPath>(), std::nullopt);
    EXPECT_EQ(DBusValue(std::uint32_t(1)).get<std::int32_t>(), std::nullopt);
    EXPECT_EQ(DBusValue(true).get<std::int32_t>(), std::nullopt);
    EXPECT_EQ(DBusValue("x").get<bool>(), std::nullopt);
    EXPECT_EQ(value.get<std::vector<DBusValue>>(), std::nullopt);
    EXPECT_EQ((DBusValue(std::vector<std::int32_t>{1}).get<std::map<std::int32_t, std::int32_t>>()), std::nullopt);
    EXPECT_EQ(DBusValue(std::vector<std::int32_t>{1, 2}).get<std::vector<std::string>>(), std::nullopt);
    EXPECT_EQ(DBusValue::byteArray("ab").get<std::string>(), std::nullopt);
    EXPECT_EQ(DBusValue::byteArray("ab").get<std::vector<std::uint8_t>>(), (std::vector<std::uint8_t>{'a', 'b'}));
    EXPECT_EQ((DBusValue(std::tuple<std::int32_t, std::int32_t>{1, 2}).get<std::tuple<std::int32_t>>()), std::nullopt);

    // Arguments: the leading ones, as long as each fits.
    const std::vector<DBusValue> args{"org.bluez.Device1", properties, std::vector<std::string>{}};
    auto read = readDBusArgs<std::string, DBusProperties>(args);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<0>(*read), "org.bluez.Device1");
    EXPECT_FALSE((readDBusArgs<std::string, std::string>(args)));
    EXPECT_FALSE((readDBusArgs<std::string, DBusProperties, std::vector<std::string>, bool>(args)));

    // Containers refuse items of another type than they declare.
    EXPECT_FALSE(DBusValue::array("s", {"a", std::int32_t(1)}).isValid());
    EXPECT_FALSE(DBusValue::dictionary("v", "s", {}).isValid());
    EXPECT_FALSE(DBusValue::variant(DBusValue()).isValid());
    EXPECT_TRUE(DBusValue::array("s", {}).isValid());
}

TEST(DBusValueTest, AValueThatCannotBeSentFailsTheCallNotTheProcess) {
    PrivateDBus bus;
    ASSERT_TRUE(bus.running());
    auto client = bus.connect();
    ASSERT_TRUE(client);
    const DBusValue cases[] = {DBusValue(), DBusObjectPath{"not a path"}, DBusSignature{"a{"}, DBusUnixFd()};
    for (const auto& value : cases) {
        SCOPED_TRACE(value.describe());
        auto reply = client->callSync({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                                       "Ping", {value}});
        ASSERT_FALSE(reply);
        EXPECT_FALSE(reply.error().name.empty());
    }
    EXPECT_TRUE(client->callSync({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"}));
}

}  // namespace
}  // namespace orbilane::testing
