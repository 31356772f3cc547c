#include "Platform/Paths.h"

#include "EnvOverride.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

using testing::EnvOverride;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(PathsTest, OrbilaneHomeRootsEverything) {
    const fs::path home = std::getenv("ORBILANE_HOME");
    EnvOverride xdg("XDG_CONFIG_HOME", "/elsewhere");
    EXPECT_EQ(Paths::configDirectory(), home / "config");
    EXPECT_EQ(Paths::dataDirectory(), home / "data");
    EXPECT_EQ(Paths::cacheDirectory(), home / "cache");
    EXPECT_EQ(Paths::autostartDirectory(), home / "autostart");
}

TEST(PathsTest, XdgVariablesThenHome) {
    EnvOverride noRoot("ORBILANE_HOME", nullptr);
    EnvOverride home("HOME", "/home/someone");
    {
        EnvOverride config("XDG_CONFIG_HOME", "/xdg/config");
        EnvOverride data("XDG_DATA_HOME", "/xdg/data");
        EnvOverride cache("XDG_CACHE_HOME", "/xdg/cache");
        EXPECT_EQ(Paths::configDirectory(), "/xdg/config/orbilane");
        EXPECT_EQ(Paths::dataDirectory(), "/xdg/data/orbilane");
        EXPECT_EQ(Paths::cacheDirectory(), "/xdg/cache/orbilane");
        EXPECT_EQ(Paths::autostartDirectory(), "/xdg/config/autostart");
    }
    // Unset, empty and relative values all fall back to HOME.
    EnvOverride config("XDG_CONFIG_HOME", "relative/config");
    EnvOverride data("XDG_DATA_HOME", "");
    EnvOverride cache("XDG_CACHE_HOME", nullptr);
    EXPECT_EQ(Paths::configDirectory(), "/home/someone/.config/orbilane");
    EXPECT_EQ(Paths::dataDirectory(), "/home/someone/.local/share/orbilane");
    EXPECT_EQ(Paths::cacheDirectory(), "/home/someone/.cache/orbilane");
    EXPECT_EQ(Paths::autostartDirectory(), "/home/someone/.config/autostart");
}

TEST(PathsTest, RuntimeDirectoryNeedsAnAbsoluteXdgRuntimeDir) {
    EXPECT_EQ(Paths::runtimeDirectory(), fs::path(std::getenv("ORBILANE_HOME")) / "runtime");
    EnvOverride noRoot("ORBILANE_HOME", nullptr);
    {
        EnvOverride runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(Paths::runtimeDirectory(), fs::path("/run/user/1000/orbilane"));
    }
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "run/user"}) {
        EnvOverride runtime("XDG_RUNTIME_DIR", unusable);
        EXPECT_EQ(Paths::runtimeDirectory(), std::nullopt);
    }
}

TEST(PathsTest, EnsureDirectoryCreatesAndTightensTheLeaf) {
    const fs::path root = fs::path(std::getenv("ORBILANE_HOME")) / "paths-test";
    const auto leaf = root / "a" / "b";
    EXPECT_TRUE(Paths::ensureDirectory(leaf, 0700));
    EXPECT_EQ(modeOf(leaf), 0700u);

    ASSERT_EQ(chmod(leaf.c_str(), 0755), 0);
    EXPECT_TRUE(Paths::ensureDirectory(leaf, 0700));
    EXPECT_EQ(modeOf(leaf), 0700u);

    const auto file = root / "file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(Paths::ensureDirectory(file, 0700));
    EXPECT_FALSE(Paths::ensureDirectory(file / "below", 0700));
}

}  // namespace
}  // namespace orbilane
