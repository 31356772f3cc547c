// The key tables both input directions share, and the UTF-8 reading of a phone's text.

#include "Platform/InputKeys.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

TEST(InputKeysTest, SpecialKeysMapToKeysymsAndBack) {
    struct Case {
        std::int64_t special;
        std::optional<Keysym> keysym;
        std::optional<int> sentAs;  // what the keysym is sent as from here
    };
    const std::vector<Case> cases = {
        {1, keysyms::backSpace, 1},  {2, keysyms::tab, 2},        {3, keysyms::returnKey, 3},
        {4, keysyms::left, 4},       {5, keysyms::up, 5},         {6, keysyms::right, 6},
        {7, keysyms::down, 7},       {8, keysyms::pageUp, 8},     {9, keysyms::pageDown, 9},
        {10, keysyms::home, 10},     {11, keysyms::end, 11},      {12, keysyms::returnKey, 3},
        {13, keysyms::deleteKey, 13}, {14, keysyms::escape, 14},  {21, keysyms::f1, 21},
        {25, keysyms::f1 + 4, 25},   {32, keysyms::f12, 32},      {0, std::nullopt, std::nullopt},
        {15, std::nullopt, std::nullopt}, {20, std::nullopt, std::nullopt}, {33, std::nullopt, std::nullopt},
        {200, std::nullopt, std::nullopt}, {-1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keysymForSpecialKey(c.special), c.keysym) << c.special;
        if (c.keysym) {
            EXPECT_EQ(specialKeyForKeysym(*c.keysym), c.sentAs) << c.special;
        }
    }
    EXPECT_EQ(specialKeyForKeysym(keysyms::isoLeftTab), 2);
    EXPECT_EQ(specialKeyForKeysym(0xff8d), std::nullopt) << "keypad Enter";
    EXPECT_EQ(specialKeyForKeysym(0xffca), std::nullopt) << "F13";
    EXPECT_EQ(specialKeyForKeysym('a'), std::nullopt);
}

TEST(InputKeysTest, CodePointsTypeTheirKeysymAndControlCharactersMostlyNothing) {
    EXPECT_EQ(keysymForCodePoint(U'a'), Keysym('a'));
    EXPECT_EQ(keysymForCodePoint(U'é'), Keysym(0xe9));
    EXPECT_EQ(keysymForCodePoint(U'€'), Keysym(0x010020ac));
    EXPECT_EQ(keysymForCodePoint(U'\U0001F600'), Keysym(0x0101F600));
    EXPECT_EQ(keysymForCodePoint(U'\n'), keysyms::returnKey);
    EXPECT_EQ(keysymForCodePoint(U'\t'), keysyms::tab);
    EXPECT_EQ(keysymForCodePoint(U'\b'), keysyms::backSpace);
    for (char32_t c : {U'\x01', U'\x1b', U'\x7f', U'\x85'}) EXPECT_EQ(keysymForCodePoint(c), std::nullopt);

    EXPECT_EQ(decodeUtf8("hé€😀"), U"hé€😀");
    EXPECT_EQ(decodeUtf8("a\xff" "b\xe2\x82"), U"a\ufffdb\ufffd");
    EXPECT_EQ(decodeUtf8("\xc0\xaf"), U"\ufffd") << "overlong";
    EXPECT_EQ(decodeUtf8("\xed\xa0\x80"), U"\ufffd") << "surrogate";
    std::string round;
    for (char32_t c : std::u32string(U"hé€😀")) appendUtf8(round, c);
    EXPECT_EQ(round, "hé€😀");
}

}  // namespace
}  // namespace orbilane
