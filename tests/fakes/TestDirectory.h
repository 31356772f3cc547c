#pragma once
// A directory of the running test's own under the test process's ORBILANE_HOME:
// <home>/<area>/<test name>, emptied first, so that a test starts from nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace orbilane::testing {

inline std::filesystem::path freshTestDirectory(const char* area) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto dir = std::filesystem::path(std::getenv("ORBILANE_HOME")) / area / info->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace orbilane::testing
