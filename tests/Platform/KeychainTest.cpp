#include "Platform/Keychain.h"
#include "Platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class FileKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(std::getenv("ORBILANE_HOME")) / "keychain-test" / info->name();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(FileKeychainTest, AddFindRemoveStatuses) {
    FileKeychain keychain(dir_);
    const auto cert = bytes("certificate bytes");
    const auto key = bytes("-----BEGIN PRIVATE KEY-----");

    EXPECT_EQ(keychain.find(KeychainItemClass::certificate, "dev"), std::nullopt);
    EXPECT_EQ(keychain.add(KeychainItemClass::certificate, "dev", cert), KeychainStatus::success);
    EXPECT_EQ(keychain.add(KeychainItemClass::certificate, "dev", bytes("other")), KeychainStatus::duplicateItem);
    EXPECT_EQ(keychain.find(KeychainItemClass::certificate, "dev"), cert) << "a duplicate add must not overwrite";

    // Classes are separate spaces under the same label.
    EXPECT_EQ(keychain.find(KeychainItemClass::privateKey, "dev"), std::nullopt);
    EXPECT_EQ(keychain.add(KeychainItemClass::privateKey, "dev", key), KeychainStatus::success);
    EXPECT_EQ(keychain.add(KeychainItemClass::identity, "dev", {}), KeychainStatus::success);
    EXPECT_EQ(keychain.find(KeychainItemClass::identity, "dev"), std::vector<std::uint8_t>{});

    EXPECT_EQ(keychain.remove(KeychainItemClass::certificate, "dev"), KeychainStatus::success);
    EXPECT_EQ(keychain.remove(KeychainItemClass::certificate, "dev"), KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain.find(KeychainItemClass::certificate, "dev"), std::nullopt);
    EXPECT_EQ(keychain.find(KeychainItemClass::privateKey, "dev"), key);

    // Another object on the same directory sees the same items.
    FileKeychain again(dir_);
    EXPECT_EQ(again.find(KeychainItemClass::privateKey, "dev"), key);
    EXPECT_EQ(again.add(KeychainItemClass::privateKey, "dev", key), KeychainStatus::duplicateItem);
}

TEST_F(FileKeychainTest, DirectoryIs0700AndItems0600) {
    fs::create_directories(dir_);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    FileKeychain keychain(dir_);
    EXPECT_EQ(modeOf(dir_), 0700u) << "a looser existing directory is tightened";

    ASSERT_EQ(keychain.add(KeychainItemClass::privateKey, "host", bytes("secret")), KeychainStatus::success);
    EXPECT_EQ(modeOf(keychain.itemPath(KeychainItemClass::privateKey, "host")), 0600u);

    // Loosened behind our back: the next add tightens it again.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(keychain.add(KeychainItemClass::certificate, "host", bytes("c")), KeychainStatus::success);
    EXPECT_EQ(modeOf(dir_), 0700u);

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    EXPECT_EQ(names.size(), 2u) << "no temporary files left behind";
}

TEST_F(FileKeychainTest, FileNamesNeverHoldTheLabel) {
    FileKeychain keychain(dir_);
    std::set<fs::path> paths;
    const std::vector<std::string> labels = {"device-1234", "../../etc/passwd", "a/b", "", "\n", "x.cert"};
    for (const auto& label : labels) {
        for (auto cls : {KeychainItemClass::certificate, KeychainItemClass::privateKey, KeychainItemClass::identity}) {
            SCOPED_TRACE(label);
            const auto path = keychain.itemPath(cls, label);
            EXPECT_EQ(path.parent_path(), dir_);
            const auto name = path.filename().string();
            EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u) << name;
            if (label.size() > 1) {
                EXPECT_EQ(name.find(label), std::string::npos);
            }
            paths.insert(path);
            EXPECT_EQ(keychain.add(cls, label, bytes(label)), KeychainStatus::success);
        }
    }
    EXPECT_EQ(paths.size(), labels.size() * 3) << "every class and label has its own file";
    for (const auto& label : labels) EXPECT_EQ(keychain.find(KeychainItemClass::identity, label), bytes(label));
}

TEST_F(FileKeychainTest, UnusableDirectoryGivesIoError) {
    fs::create_directories(dir_.parent_path());
    std::ofstream(dir_) << "a file where the directory should be";
    FileKeychain keychain(dir_);
    EXPECT_EQ(keychain.add(KeychainItemClass::certificate, "dev", bytes("c")), KeychainStatus::ioError);
    EXPECT_EQ(keychain.find(KeychainItemClass::certificate, "dev"), std::nullopt);
    EXPECT_EQ(keychain.remove(KeychainItemClass::certificate, "dev"), KeychainStatus::itemNotFound);
}

TEST_F(FileKeychainTest, StandardLivesInTheDataDirectory) {
    EXPECT_EQ(FileKeychain::standard()->directory(), Paths::dataDirectory() / "keychain");
}

}  // namespace
}  // namespace orbilane
