// The desktop's battery from a power supply tree of the test's own, and its changes from a
// fake UPower on a private bus.

#include "Platform/SysfsPowerSource.h"

#include "FakeUPower.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "PrivateDBus.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace orbilane {
namespace {

using Files = std::map<std::string, std::string>;

class SysfsPowerSourceTest : public ::testing::Test {
protected:
    std::filesystem::path root = testing::freshTestDirectory("power_supply");

    void source(const std::string& name, const Files& files) {
        std::filesystem::create_directories(root / name);
        for (const auto& [file, text] : files) std::ofstream(root / name / file) << text;
    }
    std::optional<PowerReading> read() {
        SysfsPowerSource power(root);
        auto reading = power.read();
        EXPECT_TRUE(reading) << reading.error();
        return reading ? *reading : std::nullopt;
    }
};

TEST_F(SysfsPowerSourceTest, TheFirstSourceWithAChargeCounts) {
    struct Case {
        const char* name;
        std::map<std::string, Files> sources;
        std::optional<PowerReading> expected;
    };
    const Files ac{{"type", "Mains\n"}, {"online", "1\n"}};
    const Case cases[] = {
        {"energy", {{"BAT0", {{"energy_now", "24990000\n"}, {"energy_full", "50000000\n"}, {"status", "Discharging\n"}}}},
         PowerReading{49, false}},
        {"energy before charge",
         {{"BAT0", {{"energy_now", "1\n"}, {"energy_full", "4\n"}, {"charge_now", "1\n"}, {"charge_full", "2\n"}}}},
         PowerReading{25, false}},
        {"charge", {{"BAT0", {{"charge_now", "4999\n"}, {"charge_full", "5000\n"}, {"status", "Charging\n"}}}},
         PowerReading{99, true}},
        {"capacity only", {{"BAT1", {{"capacity", "87\n"}, {"status", "Full\n"}}}}, PowerReading{87, false}},
        {"above full", {{"BAT0", {{"charge_now", "110\n"}, {"charge_full", "100\n"}}}}, PowerReading{110, false}},
        {"AC only", {{"AC", ac}}, std::nullopt},
        {"AC first, then the battery", {{"AC", ac}, {"BAT0", {{"capacity", "40"}}}}, PowerReading{40, false}},
        {"name order", {{"BAT1", {{"capacity", "10"}}}, {"BAT0", {{"capacity", "90"}}}}, PowerReading{90, false}},
        {"a UPS first counts", {{"A-ups", {{"type", "UPS\n"}, {"capacity", "100"}}}, {"BAT0", {{"capacity", "5"}}}},
         PowerReading{100, false}},
        {"peripheral skipped",
         {{"hidpp_battery_0", {{"scope", "Device\n"}, {"capacity", "3"}}}, {"macsmc-battery", {{"capacity", "66"}}}},
         PowerReading{66, false}},
        // Broken sources are skipped: no division by zero, no absurd figure.
        {"full of zero", {{"BAT0", {{"energy_now", "5"}, {"energy_full", "0"}}}, {"BAT1", {{"capacity", "12"}}}},
         PowerReading{12, false}},
        {"zero falls back to capacity", {{"BAT0", {{"charge_now", "5"}, {"charge_full", "0"}, {"capacity", "33"}}}},
         PowerReading{33, false}},
        {"garbage", {{"BAT0", {{"energy_now", "lots"}, {"energy_full", "9"}}}, {"BAT1", {{"capacity", "7%"}}}},
         std::nullopt},
        {"negative", {{"BAT0", {{"charge_now", "-5"}, {"charge_full", "10"}}}, {"BAT1", {{"capacity", "-1"}}}},
         std::nullopt},
        {"absurd", {{"BAT0", {{"charge_now", "9223372036854775807"}, {"charge_full", "1"}}},
                    {"BAT1", {{"capacity", "99999999999999999999"}}}},
         std::nullopt},
        {"empty files", {{"BAT0", {{"capacity", ""}, {"status", ""}}}}, std::nullopt},
        {"no sources", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        for (const auto& [name, files] : c.sources) source(name, files);
        EXPECT_EQ(read(), c.expected) << c.name;
    }
}

TEST_F(SysfsPowerSourceTest, UnreadableFilesSkipTheirSource) {
    source("BAT0", {{"capacity", "50"}});
    // A directory in a file's place, a pipe that never answers and a file too long to be one.
    std::filesystem::create_directories(root / "BAT1" / "capacity");
    source("BAT2", {});
    ASSERT_EQ(::mkfifo((root / "BAT2" / "capacity").c_str(), 0600), 0);
    source("BAT3", {{"capacity", std::string(4096, '1')}});
    std::filesystem::rename(root / "BAT0", root / "BAT9");
    EXPECT_EQ(read(), (PowerReading{50, false}));

    // No power supply class at all: no battery, not a failure.
    SysfsPowerSource missing(root / "absent");
    auto reading = missing.read();
    ASSERT_TRUE(reading);
    EXPECT_FALSE(*reading);
}

TEST(SysfsPowerSourceMonitorTest, UPowerChangesReachTheMainQueueAndAMissingUPowerIsLogged) {
    auto queue = std::make_shared<testing::ManualMainQueue>();
    testing::PrivateDBus bus;
    ASSERT_TRUE(bus.running());
    SysfsPowerSource power("/nonexistent", bus.address(), queue);

    {
        testing::LogCapture log(LogLevel::notice);
        EXPECT_FALSE(power.startMonitoring([] {}));
        EXPECT_TRUE(log.contains("services", "UPower is not available"));
    }

    testing::FakeUPower upower(bus.address());
    ASSERT_TRUE(upower.ready());
    int changes = 0;
    ASSERT_TRUE(power.startMonitoring([&] { ++changes; }));
    upower.change(2);
    EXPECT_TRUE(queue->runUntil([&] { return changes > 0; }));
    const int seen = changes;
    upower.change(2);
    EXPECT_TRUE(queue->runUntil([&] { return changes > seen; }));

    // Stopped: no more calls.
    power.stopMonitoring();
    const int atStop = changes;
    upower.change(1);
    queue->runPending();
    EXPECT_EQ(changes, atStop);

    // No bus at all.
    SysfsPowerSource nowhere("/nonexistent", "unix:path=/nonexistent/bus", queue);
    testing::LogCapture log(LogLevel::notice);
    EXPECT_FALSE(nowhere.startMonitoring([] {}));
    EXPECT_TRUE(log.contains("services", "No system bus"));
}

}  // namespace
}  // namespace orbilane
