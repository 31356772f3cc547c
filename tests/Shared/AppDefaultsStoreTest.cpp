#include "Shared/AppDefaultsStore.h"

#include "Platform/Paths.h"
#include "fakes/LogCapture.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using Json = UserDefaults::Json;
using Strings = std::vector<std::string>;

class AppDefaultsStoreTest : public ::testing::Test {
protected:

    std::shared_ptr<UserDefaults> open() const {
        return std::make_shared<UserDefaults>(dir_ / "share.json", UserDefaults::CrossProcess{dir_ / "share.lock"});
    }
    // What the file holds, read as another program would.
    Json onDisk() const { return UserDefaults(dir_ / "share.json").dictionaryRepresentation(); }

    fs::path dir_ = testing::freshTestDirectory("share-store-test");
};

TEST_F(AppDefaultsStoreTest, ValuesOfAnotherTypeReadAsAbsentAndAreLogged) {
    struct Case {
        std::string key;
        Json stored;
    };
    const std::vector<Case> cases = {
        {"org.zentrovia.share.appLastHeartbeat", "1700000000"},
        {"org.zentrovia.share.reachableDevices", Json::array({{{"id", "a"}}, {{"id", 1}}})},
        {"org.zentrovia.share.reachableDevices", Json::array({{{"id", "a"}}, "b"})},
        {"org.zentrovia.share.reachableDevices", Json::object()},
        {"org.zentrovia.share.selectedDevice", 42},
        {"org.zentrovia.share.fileBookmarkData", Json::array({"file:///a", 5})},
        {"org.zentrovia.share.fileBookmarkData", "file:///a"},
        {"org.zentrovia.share.sharedTexts", Json::array({"hi", nullptr})},
        {"org.zentrovia.share.transferStatuses", Json{{"a", "success"}, {"b", 1}}},
        {"org.zentrovia.share.transferStatuses", Json::array({"success"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.stored.dump());
        fs::remove_all(dir_);
        AppDefaultsStore store(open());
        store.defaults()->set(c.key, c.stored);
        testing::LogCapture capture;
        EXPECT_EQ(store.appLastHeartbeat(), 0.0);
        EXPECT_TRUE(store.reachableDevices().empty());
        EXPECT_EQ(store.selectedDevice(), std::nullopt);
        EXPECT_EQ(store.fileBookmarks(), std::nullopt);
        EXPECT_EQ(store.sharedTexts(), std::nullopt);
        EXPECT_TRUE(store.transferStatuses().empty());
        EXPECT_TRUE(capture.contains("config", c.key)) << "logged";
    }

    // Well-typed values for contrast.
    AppDefaultsStore store(open());
    store.defaults()->set("org.zentrovia.share.appLastHeartbeat", 1700000000);
    store.defaults()->set("org.zentrovia.share.fileBookmarkData", Json::array());
    EXPECT_EQ(store.appLastHeartbeat(), 1700000000.0) << "an integer is a number too";
    EXPECT_EQ(store.fileBookmarks(), Strings{});
}

TEST_F(AppDefaultsStoreTest, TakingAHandoffRemovesAllThreeKeysWhateverTheyHold) {
    AppDefaultsStore store(open());
    store.setAppLastHeartbeat(1.5);
    store.setTransferStatus("other", ShareTransferStatus::success);

    store.writeHandoff({"phone", {"file:///a", "https://example.com/"}, {"hello"}});
    const auto handoff = store.takeHandoff();
    EXPECT_EQ(handoff.selectedDevice, "phone");
    EXPECT_EQ(handoff.bookmarks, (Strings{"file:///a", "https://example.com/"}));
    EXPECT_EQ(handoff.texts, Strings{"hello"});
    EXPECT_EQ(onDisk(), (Json{{"org.zentrovia.share.appLastHeartbeat", 1.5},
                              {"org.zentrovia.share.transferStatuses", {{"other", "success"}}}}));

    // Ill-typed parts read as empty and go all the same.
    testing::LogCapture capture;
    store.defaults()->modify([](Json& values) {
        values["org.zentrovia.share.selectedDevice"] = Json::array();
        values["org.zentrovia.share.fileBookmarkData"] = Json::array({"file:///a", 7});
        values["org.zentrovia.share.sharedTexts"] = "not a list";
    });
    const auto bad = store.takeHandoff();
    EXPECT_EQ(bad.selectedDevice, "");
    EXPECT_TRUE(bad.bookmarks.empty());
    EXPECT_TRUE(bad.texts.empty());
    EXPECT_FALSE(onDisk().contains("org.zentrovia.share.fileBookmarkData"));
    EXPECT_EQ(onDisk().size(), 2u);
    EXPECT_TRUE(capture.contains("config", "org.zentrovia.share.fileBookmarkData"));
}

TEST_F(AppDefaultsStoreTest, EveryHandoffWritesAllThreeKeysSoNothingOfAnEarlierOneRemains) {
    AppDefaultsStore store(open());
    store.setTransferStatus("phone", ShareTransferStatus::failed);
    store.setTransferStatus("tablet", ShareTransferStatus::success);
    store.writeHandoff({"laptop", {"file:///old.txt"}, {}});
    // A text-only hand-off to another device, written before the first was taken.
    store.writeHandoff({"phone", {}, {"hi"}});

    const auto disk = onDisk();
    EXPECT_EQ(disk["org.zentrovia.share.selectedDevice"], "phone");
    EXPECT_EQ(disk["org.zentrovia.share.fileBookmarkData"], Json::array());
    EXPECT_EQ(disk["org.zentrovia.share.sharedTexts"], Json::array({"hi"}));
    EXPECT_EQ(store.transferStatuses(), (std::map<std::string, std::string>{{"tablet", "success"}}))
        << "the picked device's old status goes, the others stay";
}

TEST_F(AppDefaultsStoreTest, StatusesKeepOtherDevicesAndReplaceATableOfAnotherType) {
    AppDefaultsStore store(open());
    store.setTransferStatus("a", ShareTransferStatus::success);
    store.setTransferStatus("b", ShareTransferStatus::failed);
    store.setTransferStatus("a", ShareTransferStatus::failed);
    EXPECT_EQ(store.transferStatuses(), (std::map<std::string, std::string>{{"a", "failed"}, {"b", "failed"}}));

    store.defaults()->set("org.zentrovia.share.transferStatuses", "garbage");
    store.setTransferStatus("c", ShareTransferStatus::success);
    EXPECT_EQ(store.transferStatuses(), (std::map<std::string, std::string>{{"c", "success"}}));
    store.removeTransferStatuses();
    EXPECT_FALSE(onDisk().contains("org.zentrovia.share.transferStatuses"));
}

TEST_F(AppDefaultsStoreTest, DeviceListAndHeartbeatAsTheShareProgramReadsThem) {
    AppDefaultsStore store(open());
    store.setReachableDevices({{"id1", "Pixel", "phone"}, {"id2", "Tab", "tablet"}});
    store.setAppLastHeartbeat(1700000000.25);
    EXPECT_EQ(store.appLastHeartbeat(), 1700000000.25);
    EXPECT_EQ(store.reachableDevices(), (std::vector<std::map<std::string, std::string>>{
                                            {{"id", "id1"}, {"name", "Pixel"}, {"type", "phone"}},
                                            {{"id", "id2"}, {"name", "Tab"}, {"type", "tablet"}}}));
}

TEST_F(AppDefaultsStoreTest, TheSuiteIsOursAloneAndNotTheProgramsDefaultsFile) {
    auto store = AppDefaultsStore::appGroup();
    const auto file = store.defaults()->file();
    EXPECT_EQ(file, Paths::configDirectory() / "org.zentrovia.Orbilane.share.json");
    EXPECT_NE(file, UserDefaults::standard()->file());
    store.setAppLastHeartbeat(1.0);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(Paths::configDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
}

}  // namespace
}  // namespace orbilane
