// Test entry point: every test process gets its own ORBILANE_HOME, so no test reads or writes
// the user's real settings or key store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string home = (std::filesystem::temp_directory_path() / "orbilane-test-XXXXXX").string();
    if (mkdtemp(home.data()) == nullptr) return 2;
    setenv("ORBILANE_HOME", home.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
