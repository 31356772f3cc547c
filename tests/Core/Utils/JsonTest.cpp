#include "Core/Utils/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orbilane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(JsonConversionTest, TruncateToInt64) {
    struct Case {
        double input;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {1.9, 1},
        {-1.9, -1},
        {-0.0, 0},
        {9007199254740993.0, 9007199254740992},  // nearest double
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {9223372036854775808.0, std::nullopt},  // 2^63 is one past the range
        {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
        {-9223372036854777856.0, std::nullopt},  // next double below -2^63
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {kNaN, std::nullopt},
        {kInf, std::nullopt},
        {-kInf, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncateToInt64(c.input), c.expected) << c.input;
    }
}

TEST(JsonConversionTest, TruncateModulo2To64) {
    struct Case {
        double input;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {8.9, 8},
        {-1.0, kU64Max},
        {-1.5, kU64Max},
        {-0.5, 0},
        {70000.0, 70000},
        {9223372036854775808.0, 9223372036854775808ULL},    // 2^63
        {-9223372036854775808.0, 9223372036854775808ULL},   // -2^63
        {18446744073709551616.0, 0},                        // 2^64
        {18446744073709549568.0, 18446744073709549568ULL},  // largest double below 2^64
        {1e20, 7766279631452241920ULL},                     // 1e20 - 5 * 2^64
        {-1e20, 10680464442257309696ULL},                   // 2^64 - 7766279631452241920
        {-18446744073709555712.0, kU64Max - 4095},          // -(2^64 + 4096)
        {std::ldexp(1.0, 70) + std::ldexp(1.0, 62), 1ULL << 62},
        {-(std::ldexp(1.0, 70) + std::ldexp(1.0, 62)), 3ULL << 62},
        {kNaN, std::nullopt},
        {kInf, std::nullopt},
        {-kInf, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncateModulo2To64(c.input), c.expected) << c.input;
    }
}

TEST(JsonNumberTest, ReadsStoredKindsAndBooleansOnlyWhenAsked) {
    // Booleans count only through the one helper meant for that.
    EXPECT_FALSE(jsonNumber(Json(true)));
    ASSERT_TRUE(jsonNumberCountingBool(Json(true)));
    EXPECT_EQ(jsonNumberCountingBool(Json(true))->integerPart(), 1);
    EXPECT_EQ(jsonNumberCountingBool(Json(false))->integerPart(), 0);
    for (const Json& notANumber : {Json("8"), Json(nullptr), Json::array({1}), Json::object()}) {
        EXPECT_FALSE(jsonNumber(notANumber)) << notANumber;
        EXPECT_FALSE(jsonNumberCountingBool(notANumber)) << notANumber;
    }

    // Integers keep their exact value, beyond 2^53 too.
    const auto big = jsonNumber(Json::parse("9007199254740993"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->integerPart(), 9007199254740993);
    const auto unsignedMax = jsonNumber(Json::parse("18446744073709551615"));
    ASSERT_TRUE(unsignedMax);
    EXPECT_EQ(unsignedMax->integerPart(), std::nullopt);
    EXPECT_EQ(unsignedMax->wrappedToUInt64(), kU64Max);
    EXPECT_EQ(unsignedMax->wrappedToUInt16(), 65535);

    const auto negative = jsonNumber(Json(-1));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->wrappedToUInt64(), kU64Max);
    EXPECT_EQ(negative->wrappedToUInt16(), 65535);
    EXPECT_EQ(jsonNumber(Json(70000))->wrappedToUInt16(), 4464);
    EXPECT_EQ(jsonNumber(Json(1716.7))->wrappedToUInt16(), 1716);
    EXPECT_EQ(JsonNumber(kNaN).wrappedToUInt16(), std::nullopt);
}

TEST(JsonFiniteTest, FindsNonFiniteNumbersAtAnyDepth) {
    EXPECT_TRUE(holdsOnlyFiniteNumbers(Json::parse(R"({"a":[1,2.5,{"b":-1e300}],"c":"NaN","d":null})")));
    EXPECT_FALSE(holdsOnlyFiniteNumbers(Json(kNaN)));
    Json nested = {{"a", Json::array({1, Json{{"b", kInf}}})}};
    EXPECT_FALSE(holdsOnlyFiniteNumbers(nested));
    Json inArray = Json::array({1, 2, -kInf});
    EXPECT_FALSE(holdsOnlyFiniteNumbers(inArray));
}

TEST(JsonParseTest, RejectsInvalidTextAndExcessiveNesting) {
    for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]", "{'a':1}", "NaN", "1e400", "\"\\ud800\""}) {
        EXPECT_FALSE(parseJson(bad)) << bad;
    }
    ASSERT_TRUE(parseJson("{\"a\":[1,2]} \r"));
    EXPECT_EQ(*parseJson("{\"a\":[1,2]}"), Json::parse("{\"a\":[1,2]}"));

    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parseJson(nested(kMaxJsonNestingDepth)));
    EXPECT_FALSE(parseJson(nested(kMaxJsonNestingDepth + 1)));
    // Far deeper than any stack would survive when copying or writing the value.
    EXPECT_FALSE(parseJson(nested(1'000'000)));
    EXPECT_TRUE(parseJson("{\"a\":{\"b\":1}}", 2));
    EXPECT_FALSE(parseJson("{\"a\":{\"b\":[]}}", 2));
}

TEST(JsonParseTest, NestingCheckAgreesWithTheParserOnTheWrittenValue) {
    // Arrays and objects in turn, around a scalar.
    const auto nested = [](std::size_t depth) {
        Json value = 1;
        for (std::size_t level = 0; level < depth; ++level) {
            value = level % 2 ? Json{{"k", std::move(value)}} : Json::array({0, std::move(value)});
        }
        return value;
    };
    for (std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{2}, kMaxJsonNestingDepth,
                              kMaxJsonNestingDepth + 1, std::size_t{2000}}) {
        SCOPED_TRACE(depth);
        const Json value = nested(depth);
        EXPECT_EQ(nestsDeeperThan(value), !parseJson(value.dump()).has_value());
        EXPECT_EQ(nestsDeeperThan(value, 2), !parseJson(value.dump(), 2).has_value());
    }
    EXPECT_FALSE(nestsDeeperThan(Json::array(), 1));
    EXPECT_TRUE(nestsDeeperThan(Json::object(), 0));
}

// The quick scan never prices a tree below the exact estimate, whatever its strings hold, and
// leaves what peers really send inside the budget, so that it alone decides for them.
TEST(JsonTreeBoundTest, NeverBelowTheEstimateAndRoomyForRealText) {
    const std::string texts[] = {
        "[]",
        "0",
        "[0]",
        R"([[],[[]],{},[0,[1,{}]]])",
        R"({"a":{"b":[1,2,{"c":null}]},"d":[true,false]})",
        R"(["brackets [ { , inside", "\"quoted\" [", "a backslash at the end \\", "\\\\\"[,,,]\\"])",
        R"({"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9":"\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00"})",
        R"({"a key well past sixteen bytes":"and a value that is past sixteen bytes too"})",
        R"({"k":"v","k":"a duplicate key, which the tree keeps once"})",
        R"([{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}])",
    };
    for (const auto& text : texts) {
        const auto estimate = estimateJsonTreeBytes(text);
        ASSERT_TRUE(estimate) << text;
        EXPECT_GE(jsonTreeBytesUpperBound(text), *estimate) << text;
    }
    // Text that is not JSON gets a bound too (the parse refuses it later): a string never
    // closed runs to the end, escaped quotes included.
    EXPECT_EQ(jsonTreeBytesUpperBound("\"never closed"), jsonTreeBytesUpperBound("\"never closed\""));
    EXPECT_EQ(jsonTreeBytesUpperBound(R"(["a long string \" with [,{ escaped)"),
              jsonTreeBytesUpperBound(R"(["a long string \" with [,{ escaped"])"));
    EXPECT_EQ(jsonTreeBytesUpperBound("]]]}}}"), 0u);

    // A batch of text messages past the allowance, the densest large packet phones send.
    Json messages = Json::array();
    for (int i = 0; i < 8000; ++i) {
        messages.push_back({{"event", 1},
                            {"body", "Running late, be there in ten"},
                            {"addresses", Json::array({{{"address", "+15551234567"}}})},
                            {"date", 1700000000000LL},
                            {"read", 1},
                            {"thread_id", 12},
                            {"_id", 4567}});
    }
    const std::string batch = Json{{"messages", messages}}.dump();
    ASSERT_GT(batch.size(), 1024u * 1024u);
    EXPECT_LE(jsonTreeBytesUpperBound(batch), peerJsonTreeBudget(batch.size()));
}

TEST(JsonDumpTest, WritesCompactTextAndRefusesInvalidUtf8AnywhereWithoutThrowing) {
    EXPECT_EQ(dumpJson(Json{{"cmd", "ping"}, {"n", Json::array({1, "\u00e9"})}}),
              "{\"cmd\":\"ping\",\"n\":[1,\"\u00e9\"]}");
    for (const Json& bad : {Json(std::string("\xff")), Json{{"a", Json::array({std::string("ok\xc3")})}},
                            Json{{std::string("\xfe"), 1}}}) {
        EXPECT_EQ(dumpJson(bad), std::nullopt);
    }
}

}  // namespace
}  // namespace orbilane
