#include "Core/Packets/DataPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdlib>
#include <limits>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace orbilane {
namespace {

std::string withoutNewline(const std::string& line) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    return line.substr(0, line.size() - 1);
}

// The written line as a JSON document, for checks that must not depend on key order.
Json writtenDocument(const DataPacket& packet) {
    auto line = packet.serialize();
    EXPECT_TRUE(line.hasValue());
    if (!line) return Json();
    return Json::parse(withoutNewline(line.value()));
}

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// ---- Received lines

struct LineCase {
    const char* name;
    std::string line;
    std::optional<std::int64_t> id;  // none: the line must be refused
};

std::string withId(const std::string& idJson) { return R"({"id":)" + idJson + R"(,"type":"kdeconnect.ping","body":{}})"; }

TEST(DataPacketParseTest, AcceptsOrRefusesReceivedLines) {
    const std::string nested = std::string(kMaxJsonNestingDepth, '[') + std::string(kMaxJsonNestingDepth, ']');
    const LineCase cases[] = {
        {"decimal string", withId(R"("42")"), 42},
        {"plus sign", withId(R"("+42")"), 42},
        {"minus sign", withId(R"("-7")"), -7},
        {"string at int64 max", withId(R"("9223372036854775807")"), std::numeric_limits<std::int64_t>::max()},
        {"string at int64 min", withId(R"("-9223372036854775808")"), std::numeric_limits<std::int64_t>::min()},
        {"empty string", withId(R"("")"), std::nullopt},
        {"letter after digits", withId(R"("4a")"), std::nullopt},
        {"leading space", withId(R"(" 4")"), std::nullopt},
        {"trailing space", withId(R"("4 ")"), std::nullopt},
        {"sign only", withId(R"("+")"), std::nullopt},
        {"two signs", withId(R"("+-5")"), std::nullopt},
        {"decimal point in string", withId(R"("4.0")"), std::nullopt},
        {"twenty nines", withId(R"("99999999999999999999")"), std::nullopt},
        {"integer", withId("1712345678901"), 1712345678901},
        {"fraction", withId("1.9"), 1},
        {"negative fraction", withId("-1.9"), -1},
        {"true", withId("true"), 1},
        {"false", withId("false"), 0},
        {"huge float", withId("1e300"), std::nullopt},
        {"unsigned beyond int64", withId("18446744073709551615"), std::nullopt},
        {"null id", withId("null"), std::nullopt},
        {"array id", withId("[1]"), std::nullopt},
        {"no id", R"({"type":"kdeconnect.ping","body":{}})", std::nullopt},
        {"no type", R"({"id":1,"body":{}})", std::nullopt},
        {"number type", R"({"id":1,"type":5,"body":{}})", std::nullopt},
        {"empty type", R"({"id":1,"type":"","body":{}})", 1},
        {"no body", R"({"id":1,"type":"t"})", std::nullopt},
        {"array body", R"({"id":1,"type":"t","body":[]})", std::nullopt},
        {"null body", R"({"id":1,"type":"t","body":null})", std::nullopt},
        {"string body", R"({"id":1,"type":"t","body":"{}"})", std::nullopt},
        {"unknown keys ignored", R"({"id":1,"type":"t","body":{},"extra":[1],"payloadSize":"x"})", 1},
        {"carriage return kept by the framing", withId("3") + "\r", 3},
        {"empty line", "", std::nullopt},
        {"not JSON", "hello", std::nullopt},
        {"top-level array", R"([{"id":1,"type":"t","body":{}}])", std::nullopt},
        {"trailing bytes", withId("1") + "x", std::nullopt},
        {"two objects", withId("1") + withId("2"), std::nullopt},
        {"body nested to the limit", R"({"id":1,"type":"t","body":{"a":)" + nested.substr(2, nested.size() - 4) + "}}", 1},
        {"body nested too deep", R"({"id":1,"type":"t","body":{"a":)" + nested + "}}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = DataPacket::fromData(c.line);
        ASSERT_EQ(packet.has_value(), c.id.has_value());
        if (packet) {
            EXPECT_EQ(packet->id, *c.id);
        }
    }
}

// ---- What parsing a line may cost

// A packet line whose body holds `value` (JSON text) under "v".
std::string lineWith(const std::string& value) { return R"({"id":1,"type":"kdeconnect.ping","body":{"v":)" + value + "}}"; }

// An array of `element(i)` for i = 0, 1, ... as long as the text stays within `bytes`.
std::string arrayOf(std::size_t bytes, const std::function<std::string(std::size_t)>& element) {
    std::string text = "[";
    for (std::size_t i = 0;; ++i) {
        const std::string next = element(i);
        if (text.size() + next.size() + 2 > bytes) break;
        if (i) text += ',';
        text += next;
    }
    return text + "]";
}

// An object of the members `member(i)`, as long as the text stays within `bytes`.
std::string objectOf(std::size_t bytes, const std::function<std::string(std::size_t)>& member) {
    std::string text = arrayOf(bytes, member);
    text.front() = '{';
    text.back() = '}';
    return text;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Lines whose tree would swell far past their length are refused before a tree is built, at
// any length, and so are lines whose text and tree together would pass what one line may cost;
// lines of what peers really send pass: the densest at some MiB, one long string at the longest
// a paired link allows. The packet's own object and body take two levels of the nesting bound.
TEST(DataPacketParseTest, ALineIsRefusedWhenItsTreeWouldCostMoreThanItsBound) {
    constexpr std::size_t big = 4 * 1024 * 1024;
    constexpr std::size_t dense = 2 * 1024 * 1024;
    const auto constant = [](const char* unit) { return [unit](std::size_t) { return std::string(unit); }; };
    const std::string message =
        R"({"event":1,"body":"Running late, be there in ten","addresses":[{"address":"+15551234567"}],)"
        R"("date":1700000000000,"type":1,"read":1,"thread_id":12,"_id":4567,"sub_id":1})";
    struct Case {
        const char* name;
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"empty objects", arrayOf(big, constant("{}")), false},
        {"empty arrays", arrayOf(big, constant("[]")), false},
        {"empty strings", arrayOf(big, constant("\"\"")), false},
        {"one-member objects", arrayOf(big, constant(R"({"k":0})")), false},
        {"zeros, at the bound for their length", arrayOf(big / 4, constant("0")), true},
        // Within 16 bytes a byte, but past what any one line may cost.
        {"zeros past the bound for any line", arrayOf(big, constant("0")), false},
        {"short strings past the bound for any line", arrayOf(big, constant("\"abc\"")), false},
        {"objects of flags past the bound for any line", arrayOf(big, constant(R"({"read":1,"type":2,"seen":0})")),
         false},
        {"text messages", arrayOf(big, constant(message.c_str())), true},
        {"objects of flags", arrayOf(dense, constant(R"({"read":1,"type":2,"seen":0})")), true},
        {"one long string", "\"" + std::string(big, 'x') + "\"", true},
        {"a clipboard of 15 MiB", "\"" + std::string(15 * 1024 * 1024, 'x') + "\"", true},
        {"long keys", objectOf(big, [](std::size_t i) { return "\"contact-uid-" + std::to_string(100000000 + i) + "\":1"; }),
         true},
        {"short unique keys", objectOf(dense, [](std::size_t i) { return "\"" + std::to_string(i) + "\":0"; }), true},
        {"nesting within the bound", nested(kMaxJsonNestingDepth - 2), true},
        {"nesting past the bound", nested(kMaxJsonNestingDepth - 1), false},
        {"an object at the deepest level", std::string(kMaxJsonNestingDepth - 3, '[') + "{}" +
                                               std::string(kMaxJsonNestingDepth - 3, ']'), true},
    };
    for (const auto& c : cases) {
        const std::string line = lineWith(c.value);
        EXPECT_EQ(DataPacket::fromData(line).has_value(), c.accepted) << c.name << ", " << line.size() << " bytes";
        // The estimate agrees; too deep a text gets none.
        const auto estimate = estimateJsonTreeBytes(line);
        EXPECT_EQ(estimate && *estimate <= peerJsonTreeBudget(line.size()), c.accepted) << c.name;
        if (estimate) {
            EXPECT_GE(jsonTreeBytesUpperBound(line), *estimate) << c.name;
        }
    }

    // At and just past the bound: short lines of the costliest values pass within the allowance.
    const auto objects = [](std::size_t count) {
        std::string value = "[";
        for (std::size_t i = 0; i < count; ++i) value += i ? ",{}" : "{}";
        return lineWith(value + "]");
    };
    std::size_t count = 1;
    while (DataPacket::fromData(objects(count * 2))) count *= 2;
    std::size_t refused = count * 2;
    while (refused - count > 1) {
        const std::size_t middle = (count + refused) / 2;
        (DataPacket::fromData(objects(middle)) ? count : refused) = middle;
    }
    EXPECT_TRUE(DataPacket::fromData(objects(count)));
    EXPECT_FALSE(DataPacket::fromData(objects(count + 1)));
    // Some 96 bytes of tree per 3-byte "{}," against 16 per byte and the allowance.
    EXPECT_GE(count, kJsonTreeAllowance / 96);
    EXPECT_LE(count, kJsonTreeAllowance / 32);
}

TEST(DataPacketParseTest, TakesTypeAndBodyAndNothingElse) {
    const auto packet = DataPacket::fromData(
        R"({"id":7,"type":"kdeconnect.share.request","body":{"filename":"a.txt","list":[1,"two",null]},"extra":true})");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->type, "kdeconnect.share.request");
    EXPECT_EQ(packet->body, Json::parse(R"({"filename":"a.txt","list":[1,"two",null]})"));
    EXPECT_FALSE(packet->payloadSize);
    EXPECT_FALSE(packet->payloadInfo);
    EXPECT_FALSE(packet->payload);
    EXPECT_FALSE(packet->downloadTask);
    EXPECT_FALSE(packet->hasPayload());
}

TEST(DataPacketParseTest, PayloadFields) {
    struct Case {
        const char* name;
        std::string extra;
        std::optional<Json> info;
        std::optional<std::int64_t> size;
    };
    const Json port = {{"port", 1739}};
    const Case cases[] = {
        {"size without info", R"("payloadSize":5000)", std::nullopt, std::nullopt},
        {"info and size", R"("payloadTransferInfo":{"port":1739},"payloadSize":5000)", port, 5000},
        {"zero size", R"("payloadTransferInfo":{"port":1739},"payloadSize":0)", port, std::nullopt},
        {"negative size", R"("payloadTransferInfo":{"port":1739},"payloadSize":-1)", port, std::nullopt},
        {"fractional size", R"("payloadTransferInfo":{"port":1739},"payloadSize":1.5)", port, 1},
        {"size below one", R"("payloadTransferInfo":{"port":1739},"payloadSize":0.5)", port, std::nullopt},
        {"size as string", R"("payloadTransferInfo":{"port":1739},"payloadSize":"5000")", port, std::nullopt},
        {"size as boolean", R"("payloadTransferInfo":{"port":1739},"payloadSize":true)", port, std::nullopt},
        {"size beyond int64", R"("payloadTransferInfo":{"port":1739},"payloadSize":1e300)", port, std::nullopt},
        {"info without size", R"("payloadTransferInfo":{"port":1739})", port, std::nullopt},
        {"empty info", R"("payloadTransferInfo":{},"payloadSize":10)", Json::object(), 10},
        {"null info", R"("payloadTransferInfo":null,"payloadSize":10)", std::nullopt, std::nullopt},
        {"array info", R"("payloadTransferInfo":[1739],"payloadSize":10)", std::nullopt, std::nullopt},
        {"string info", R"("payloadTransferInfo":"1739","payloadSize":10)", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = DataPacket::fromData(R"({"id":1,"type":"t","body":{},)" + c.extra + "}");
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->payloadInfo, c.info);
        EXPECT_EQ(packet->payloadSize, c.size);
        EXPECT_FALSE(packet->hasPayload());
    }
}

// ---- Writing

TEST(DataPacketSerializeTest, WritesOneCompactLineWithoutPayloadKeys) {
    DataPacket packet("kdeconnect.ping", {});
    EXPECT_TRUE(packet.body.is_object());
    // Payload fields without a stream or download task are not written.
    packet.payloadSize = 10;
    packet.payloadInfo = Json{{"port", 1739}};

    const auto line = packet.serialize();
    ASSERT_TRUE(line);
    const std::string& text = line.value();
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    const Json document = Json::parse(withoutNewline(text));
    EXPECT_EQ(keysOf(document), (std::set<std::string>{"id", "type", "body"}));
    EXPECT_EQ(document["id"], packet.id);
    EXPECT_TRUE(document["id"].is_number_integer());
    EXPECT_EQ(document["type"], "kdeconnect.ping");
    EXPECT_EQ(document["body"], Json::object());
}

TEST(DataPacketSerializeTest, WritesPayloadKeysOnlyWithAPayload) {
    DataPacket packet("kdeconnect.share.request", Json{{"filename", "a.txt"}});
    packet.payload = std::make_shared<MemoryInputStream>(std::string_view("hello"));

    Json document = writtenDocument(packet);
    EXPECT_EQ(keysOf(document), (std::set<std::string>{"id", "type", "body", "payloadSize", "payloadTransferInfo"}));
    EXPECT_EQ(document["payloadSize"], -1);
    EXPECT_TRUE(document["payloadTransferInfo"].is_null());

    packet.payloadSize = 5;
    packet.payloadInfo = Json{{"port", 1739}};
    document = writtenDocument(packet);
    EXPECT_EQ(document["payloadSize"], 5);
    EXPECT_EQ(document["payloadTransferInfo"], (Json{{"port", 1739}}));
}

TEST(DataPacketSerializeTest, RoundTripsThroughTheParser) {
    DataPacket packet("type with \"quotes\", \\ and \xC3\xA9",
                      Json{{"text", "line\nbreak\ttab \x01 \xE2\x82\xAC"}, {"n", -12.25}, {"big", 9007199254740993LL},
                           {"list", Json::array({true, nullptr, Json::object()})}});
    packet.payload = std::make_shared<MemoryInputStream>(std::string_view("x"));
    packet.payloadSize = 1;
    packet.payloadInfo = Json{{"port", 1740}};

    for (auto options : {DataPacket::SerializationOptions::compact, DataPacket::SerializationOptions::prettyPrinted}) {
        const auto line = packet.serialize(options);
        ASSERT_TRUE(line);
        EXPECT_EQ(line.value().back(), '\n');
        const auto parsed = DataPacket::fromData(withoutNewline(line.value()));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->id, packet.id);
        EXPECT_EQ(parsed->type, packet.type);
        EXPECT_EQ(parsed->body, packet.body);
        EXPECT_EQ(parsed->payloadSize, packet.payloadSize);
        EXPECT_EQ(parsed->payloadInfo, packet.payloadInfo);
    }
    EXPECT_EQ(packet.description(), packet.serialize(DataPacket::SerializationOptions::prettyPrinted).value());
    EXPECT_NE(packet.description().find("\n  \"body\": {"), std::string::npos) << packet.description();
}

TEST(DataPacketSerializeTest, RefusesValuesJsonCannotCarry) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Json body;
        std::optional<Json> info;
        bool withPayload;
        std::optional<DataPacket::SerializationError> error;
    };
    const Case cases[] = {
        {"NaN in body", Json{{"v", nan}}, std::nullopt, false, DataPacket::SerializationError::nonFiniteNumber},
        {"infinity deep in body", Json{{"a", Json::array({1, Json{{"b", -inf}}})}}, std::nullopt, false,
         DataPacket::SerializationError::nonFiniteNumber},
        {"infinity in written info", Json::object(), Json{{"port", inf}}, true,
         DataPacket::SerializationError::nonFiniteNumber},
        {"infinity in info that is not written", Json::object(), Json{{"port", inf}}, false, std::nullopt},
        {"invalid UTF-8 in body", Json{{"text", "\xFF\xFE"}}, std::nullopt, false,
         DataPacket::SerializationError::invalidUtf8},
        {"invalid UTF-8 in a key", Json{{"\xC3", 1}}, std::nullopt, false, DataPacket::SerializationError::invalidUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataPacket packet("t", c.body);
        packet.payloadInfo = c.info;
        if (c.withPayload) packet.payload = std::make_shared<MemoryInputStream>(std::string_view("x"));
        const auto line = packet.serialize();
        ASSERT_EQ(line.hasValue(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(line.error(), *c.error);
            EXPECT_EQ(packet.description(), std::string("Could not serialize data packet: ") + toString(*c.error));
        }
    }

    DataPacket badType("\xC0", Json::object());
    const auto line = badType.serialize();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), DataPacket::SerializationError::invalidUtf8);
}

// ---- Packet ids

TEST(DataPacketIdTest, IdsAreDistinctAndIncreasingAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i) ids[t].push_back(DataPacket("kdeconnect.ping", {}).id);
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::int64_t> all;
    for (const auto& perThread : ids) {
        for (std::size_t i = 1; i < perThread.size(); ++i) EXPECT_LT(perThread[i - 1], perThread[i]);
        all.insert(perThread.begin(), perThread.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_GT(*all.begin(), 0);
}

// The counter is process-wide, so "the first packet has id 1" is checked in a fresh run of
// this test binary that runs only this test.
constexpr const char* kFreshProcessVariable = "ORBILANE_TEST_FRESH_PACKET_COUNTER";

TEST(DataPacketIdTest, FirstPacketOfAProcessHasIdOne) {
    if (std::getenv(kFreshProcessVariable) != nullptr) {
        EXPECT_EQ(DataPacket("kdeconnect.ping", {}).id, 1);
        // A parsed packet keeps the peer's id and takes none from the counter.
        ASSERT_TRUE(DataPacket::fromData(R"({"id":500,"type":"t","body":{}})"));
        EXPECT_EQ(DataPacket("kdeconnect.pair", {}).id, 2);
        return;
    }

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kFreshProcessVariable) + "=1");
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string program = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char* argv[] = {program.data(), filter.data(), nullptr};

    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the fresh process saw other ids; its output is above";
}

}  // namespace
}  // namespace orbilane
