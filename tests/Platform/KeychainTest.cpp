#include "Platform/Keychain.h"
#include "Platform/Paths.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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

TEST_F(FileKeychainTest, ItemsAFindWouldRefuseAreNeitherStoredNorReadAndGoAsideUnchanged) {
    using Class = KeychainItemClass;
    FileKeychain keychain(dir_);
    testing::LogCapture logs;
    EXPECT_EQ(keychain.add(Class::certificate, "big", std::vector<std::uint8_t>(FileKeychain::maxItemSize + 1)),
              KeychainStatus::paramError);
    EXPECT_FALSE(keychain.contains(Class::certificate, "big"));
    EXPECT_TRUE(logs.contains("config", "not storing"));
    const std::vector<std::uint8_t> largest(FileKeychain::maxItemSize, 0x30);
    ASSERT_EQ(keychain.add(Class::certificate, "largest", largest), KeychainStatus::success);
    EXPECT_EQ(keychain.find(Class::certificate, "largest"), largest);

    // Items damaged on disk: found as there, read as nothing.
    const struct {
        const char* label;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"oversized", [](const fs::path& path) { std::ofstream(path) << std::string(FileKeychain::maxItemSize + 1, 'k'); }},
        {"a device", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
        {"a directory", [](const fs::path& path) { fs::create_directory(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = keychain.itemPath(Class::privateKey, c.label);
        c.damage(path);
        logs.clear();
        EXPECT_EQ(keychain.find(Class::privateKey, c.label), std::nullopt);
        EXPECT_TRUE(logs.contains("config", "cannot read " + path.filename().string()));
        EXPECT_TRUE(keychain.contains(Class::privateKey, c.label));
    }

    // Set aside under names of their own, a second damage beside the first; the label is free.
    const auto path = keychain.itemPath(Class::privateKey, "oversized");
    std::string first;
    ASSERT_EQ(keychain.setAside(Class::privateKey, "oversized", first), KeychainStatus::success);
    EXPECT_EQ(first, path.string() + ".damaged");
    EXPECT_EQ(fs::file_size(first), FileKeychain::maxItemSize + 1);
    EXPECT_FALSE(keychain.contains(Class::privateKey, "oversized"));
    ASSERT_EQ(keychain.add(Class::privateKey, "oversized", bytes("again")), KeychainStatus::success);
    std::string second;
    ASSERT_EQ(keychain.setAside(Class::privateKey, "oversized", second), KeychainStatus::success);
    EXPECT_EQ(second, path.string() + ".damaged-2");
    EXPECT_EQ(fs::file_size(first), FileKeychain::maxItemSize + 1);
    EXPECT_EQ(fs::file_size(second), 5u);
    std::string link;
    ASSERT_EQ(keychain.setAside(Class::privateKey, "a device", link), KeychainStatus::success);
    EXPECT_EQ(fs::read_symlink(link), "/dev/zero") << "moved, not followed";
    std::string unused;
    EXPECT_EQ(keychain.setAside(Class::privateKey, "never stored", unused), KeychainStatus::itemNotFound);
}

TEST_F(FileKeychainTest, StandardLivesInTheDataDirectory) {
    EXPECT_EQ(FileKeychain::standard()->directory(), Paths::dataDirectory() / "keychain");
}

}  // namespace
}  // namespace orbilane
