// XTest input on a private Xvfb, read back by a small X client: text, modifiers, special
// keys, moves, clicks, drags and the wheel.

#include "Platform/X11InputInjector.h"

#include "EnvOverride.h"
#include "PrivateXvfb.h"
#include "XEventReader.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using Lines = std::vector<std::string>;

struct X11InputInjectorTest : ::testing::Test {
    testing::EnvOverride noWayland{"WAYLAND_DISPLAY", nullptr};
    testing::EnvOverride x11Session{"XDG_SESSION_TYPE", "x11"};
    testing::PrivateXvfb xvfb;
    std::unique_ptr<testing::XEventReader> reader;
    std::unique_ptr<X11InputInjector> injector;

    void SetUp() override {
        if (!xvfb.running()) GTEST_SKIP() << "no Xvfb";
        reader = std::make_unique<testing::XEventReader>(xvfb.display());
        ASSERT_TRUE(reader->ready());
        injector = std::make_unique<X11InputInjector>(xvfb.display());
        ASSERT_TRUE(injector->isAvailable());
    }
};

TEST_F(X11InputInjectorTest, TypesTextModifiedKeysAndSpecialKeys) {
    injector->typeText(U"hé€", {});
    EXPECT_TRUE(reader->readUntilEndsWith({"key h", "key é", "key €"})) << ::testing::PrintToString(reader->lines);

    KeyModifiers shift;
    shift.shift = true;
    injector->typeText(U"a", shift);
    EXPECT_TRUE(reader->readUntilEndsWith({"key Shift_L", "key A"})) << ::testing::PrintToString(reader->lines);

    injector->tapKey(keysyms::returnKey, {});
    injector->tapKey(keysyms::f1 + 4, {});
    EXPECT_TRUE(reader->readUntilEndsWith({"key Return", "key F5"})) << ::testing::PrintToString(reader->lines);

    // Control characters other than line breaks, tabs and backspace type nothing; emoji do.
    injector->typeText(U"x\x01\ny\U0001F600", {});
    EXPECT_TRUE(reader->readUntilEndsWith({"key x", "key Return", "key y", "key 😀"}))
        << ::testing::PrintToString(reader->lines);

    // More missing characters than spare keycodes: the oldest are lent again.
    std::u32string many;
    for (char32_t c = 0x4e00; c < 0x4e00 + 20; ++c) many.push_back(c);
    injector->typeText(many, {});
    EXPECT_TRUE(reader->readUntilEndsWith({"key 丒", "key 专"})) << ::testing::PrintToString(reader->lines);
}

TEST_F(X11InputInjectorTest, MovesClicksDragsAndScrolls) {
    reader->warpPointer(100, 100);
    injector->movePointer(3, -2);
    EXPECT_TRUE(reader->readUntil([](const Lines& l) { return !l.empty() && l.back() == "motion 103 98"; }))
        << ::testing::PrintToString(reader->lines);
    EXPECT_EQ(reader->pointer(), std::make_pair(103, 98));
    // Fractions add up.
    injector->movePointer(0.5, 0);
    injector->movePointer(0.5, 0);
    EXPECT_TRUE(reader->readUntil([&](const Lines&) { return reader->pointer() == std::make_pair(104, 98); }));

    injector->click(MouseButton::left);
    injector->click(MouseButton::right);
    injector->click(MouseButton::middle);
    EXPECT_TRUE(reader->readUntilEndsWith({"press 1", "release 1", "press 3", "release 3", "press 2", "release 2"}))
        << ::testing::PrintToString(reader->lines);

    injector->press(MouseButton::left);
    injector->movePointer(10, 0);
    injector->release(MouseButton::left);
    EXPECT_TRUE(reader->readUntilEndsWith({"press 1", "release 1"}));
    EXPECT_NE(std::find(reader->lines.begin(), reader->lines.end(), "motion 114 98 held=1"), reader->lines.end())
        << ::testing::PrintToString(reader->lines);

    injector->doubleClick();
    EXPECT_TRUE(reader->readUntilEndsWith({"press 1", "release 1", "press 1", "release 1"}));

    // One notch per 10: 25 up gives two, the 5 left over and 5 more a third; dx to the left.
    injector->scroll(0, 25);
    injector->scroll(0, 5);
    injector->scroll(10, 0);
    injector->scroll(-10, -10);
    EXPECT_TRUE(reader->readUntilEndsWith({"press 4", "release 4", "press 4", "release 4", "press 4", "release 4",
                                           "press 6", "release 6", "press 5", "release 5", "press 7", "release 7"}))
        << ::testing::PrintToString(reader->lines);
}

TEST(X11InputInjectorAvailabilityTest, RefusedOnWaylandAndWithoutADisplay) {
    testing::PrivateXvfb xvfb;
    if (!xvfb.running()) GTEST_SKIP() << "no Xvfb";
    {
        testing::EnvOverride wayland{"XDG_SESSION_TYPE", "wayland"};
        EXPECT_FALSE(X11InputInjector(xvfb.display()).isAvailable());
    }
    {
        testing::EnvOverride session{"XDG_SESSION_TYPE", "x11"};
        testing::EnvOverride wayland{"WAYLAND_DISPLAY", "wayland-0"};
        EXPECT_FALSE(X11InputInjector(xvfb.display()).isAvailable());
    }
    testing::EnvOverride session{"XDG_SESSION_TYPE", nullptr};
    testing::EnvOverride wayland{"WAYLAND_DISPLAY", nullptr};
    X11InputInjector nowhere(":999");
    EXPECT_FALSE(nowhere.isAvailable());
    nowhere.typeText(U"a", {});
    nowhere.movePointer(1, 1);
    nowhere.click(MouseButton::left);
}

}  // namespace
}  // namespace orbilane
