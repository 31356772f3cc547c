#include "Platform/FreedesktopDisplayPower.h"

#include "fakes/FakeLogind.h"
#include "fakes/FakeScreenSaver.h"
#include "fakes/PrivateDBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace orbilane {
namespace {

// Waits (without asserting how long it took) until `condition` holds or 10 s have passed.
bool eventuallyPower(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(FreedesktopDisplayPowerTest, HoldsAreTakenAndReleased) {
    testing::PrivateDBus session, system;
    ASSERT_TRUE(session.running() && system.running());
    testing::FakeScreenSaver saver(session.address());
    testing::FakeLogind logind(system.address());
    ASSERT_TRUE(saver.ready() && logind.ready());
    FreedesktopDisplayPower power(session.address(), system.address(), ":none");

    auto awake = power.preventDisplaySleep("Streaming to Tablet");
    auto active = power.holdUserActive("Streaming to Tablet");
    ASSERT_TRUE(eventuallyPower([&] { return saver.active().size() == 1; }));
    EXPECT_EQ(saver.active().begin()->second, std::make_pair(std::string("Orbilane"), std::string("Streaming to Tablet")));
    ASSERT_TRUE(eventuallyPower([&] { return logind.inhibitors().size() == 1; }));
    const auto inhibitor = logind.inhibitors()[0];
    EXPECT_EQ(inhibitor.what, "idle");
    EXPECT_EQ(inhibitor.mode, "block");
    ASSERT_TRUE(eventuallyPower([&] { return testing::FakeLogind::held(inhibitor); }));

    power.declareUserActivity();
    EXPECT_TRUE(eventuallyPower([&] { return saver.activityCount() == 1; }));

    awake.reset();
    active.reset();
    EXPECT_TRUE(eventuallyPower([&] { return saver.active().empty(); }));
    EXPECT_FALSE(testing::FakeLogind::held(inhibitor));
}

TEST(FreedesktopDisplayPowerTest, AHoldDroppedBeforeTheReplyIsStillReleased) {
    testing::PrivateDBus session, system;
    ASSERT_TRUE(session.running() && system.running());
    testing::FakeScreenSaver saver(session.address());
    testing::FakeLogind logind(system.address());
    FreedesktopDisplayPower power(session.address(), system.address(), ":none");
    power.preventDisplaySleep("x").reset();
    power.holdUserActive("x").reset();
    ASSERT_TRUE(saver.service().waitForCall("UnInhibit"));
    // The call is recorded before its handler forgets the cookie.
    EXPECT_TRUE(eventuallyPower([&] { return saver.active().empty(); }));
    ASSERT_TRUE(eventuallyPower([&] { return logind.inhibitors().size() == 1; }));
    EXPECT_TRUE(eventuallyPower([&] { return !testing::FakeLogind::held(logind.inhibitors()[0]); }));
}

TEST(FreedesktopDisplayPowerTest, WithoutBusesHoldsAreNoOps) {
    FreedesktopDisplayPower power("unix:path=/nonexistent/orbilane-bus", "unix:path=/nonexistent/orbilane-bus", ":none");
    EXPECT_TRUE(power.preventDisplaySleep("x"));
    EXPECT_TRUE(power.holdUserActive("x"));
    power.declareUserActivity();
}

}  // namespace
}  // namespace orbilane
