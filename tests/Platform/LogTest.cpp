#include "Platform/Log.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orbilane {
namespace {

TEST(LogTest, RecordsCarryTheDefaultSubsystemAndTheirCategory) {
    ASSERT_EQ(Log::subsystem(), "org.zentrovia.Orbilane");
    const std::vector<std::pair<const Logger*, std::string>> loggers = {
        {&Logger::general(), "general"},   {&Logger::network(), "network"}, {&Logger::device(), "device"},
        {&Logger::config(), "config"},     {&Logger::services(), "services"},
        {&Logger::filesystem(), "filesystem"}, {&Logger::ui(), "ui"},
    };
    testing::LogCapture capture;
    for (const auto& [logger, category] : loggers) logger->notice("hello {} {}", category, 1);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), loggers.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].subsystem, "org.zentrovia.Orbilane");
        EXPECT_EQ(records[i].category, loggers[i].second);
        EXPECT_EQ(records[i].level, LogLevel::notice);
        EXPECT_EQ(records[i].message, "hello " + loggers[i].second + " 1");
    }
}

}  // namespace
}  // namespace orbilane
