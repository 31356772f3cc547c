#include "Platform/Paths.h"
#include "Platform/UserDefaults.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using Json = UserDefaults::Json;

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(std::getenv("ORBILANE_HOME")) / "defaults-test" / info->name();
        fs::remove_all(dir_);
        file_ = dir_ / "store.json";
    }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
    fs::path file_;
};

TEST_F(UserDefaultsTest, ValuesSurviveInTheFileWithMode0600) {
    {
        UserDefaults defaults(file_);
        defaults.set("name", "laptop");
        defaults.set("count", 3);
        defaults.set("flag", true);
        defaults.set("list", Json::array({"a", "b"}));
        defaults.set("gone", 1);
        defaults.remove("gone");
    }
    UserDefaults reread(file_);
    EXPECT_EQ(reread.string("name"), "laptop");
    EXPECT_EQ(reread.integer("count"), 3);
    EXPECT_EQ(reread.boolean("flag"), true);
    EXPECT_EQ(reread.object("list"), Json::array({"a", "b"}));
    EXPECT_EQ(reread.object("gone"), std::nullopt);
    EXPECT_EQ(reread.keys(), (std::vector<std::string>{"count", "flag", "list", "name"}));

    for (const auto& path : {file_, reread.previousFile()}) {
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
    // Only the store and its previous copy are left in the directory: no temporary files.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"store.json", "store.json.previous"}));
}

// A store with a write queue changes its values at once and writes the file there, one write
// for every change made before it runs; the previous copy and the setting aside of a damaged
// file work as they do at once.
TEST_F(UserDefaultsTest, AWriteQueueTakesTheWritesOffTheChangingThreadAndCoalescesThem) {
    auto writer = std::make_shared<testing::ManualMainQueue>();
    auto defaults = std::make_shared<UserDefaults>(file_, writer);
    std::vector<std::string> seen;
    auto token = defaults->observe("", [&](const std::string& key) { seen.push_back(key); });
    for (int i = 0; i < 100; ++i) defaults->set("record" + std::to_string(i), i);
    EXPECT_EQ(defaults->integer("record99"), 99);
    EXPECT_EQ(seen.size(), 100u) << "observers hear at once";
    EXPECT_FALSE(fs::exists(file_)) << "nothing written on the changing thread";
    EXPECT_TRUE(defaults->hasUnwrittenChanges());
    EXPECT_EQ(writer->queuedCount(), 1u) << "one write for all";

    EXPECT_EQ(writer->runPending(), 1u);
    EXPECT_FALSE(defaults->hasUnwrittenChanges());
    EXPECT_EQ(UserDefaults(file_).keys().size(), 100u);
    EXPECT_FALSE(fs::exists(defaults->previousFile())) << "there was no file before";

    defaults->set("record0", -1);
    defaults->remove("record1");
    writer->runPending();
    EXPECT_EQ(UserDefaults(file_).integer("record0"), -1);
    EXPECT_EQ(UserDefaults(defaults->previousFile()).integer("record0"), 0);
    EXPECT_EQ(UserDefaults(defaults->previousFile()).integer("record1"), 1);

    // Damaged behind the store's back: the write sets it aside and keeps the good copy.
    std::ofstream(file_) << "{\"a\": ";
    testing::LogCapture capture;
    defaults->set("a", 3);
    writer->runPending();
    EXPECT_EQ(contents(file_.string() + ".corrupt"), "{\"a\": ");
    EXPECT_TRUE(capture.contains("config", "moved aside"));
    EXPECT_EQ(UserDefaults(defaults->previousFile()).integer("record0"), 0) << "the damaged file is no copy";
    EXPECT_EQ(UserDefaults(file_).integer("a"), 3);

    // flush() writes on the spot what the queue has not; the queued write then finds nothing.
    defaults->set("b", 4);
    defaults->flush();
    EXPECT_EQ(UserDefaults(file_).integer("b"), 4);
    const auto written = AtomicFile::stamp(file_);
    writer->runPending();
    EXPECT_EQ(AtomicFile::stamp(file_), written);

    // And so does the store when it goes.
    defaults->set("c", 5);
    defaults.reset();
    EXPECT_EQ(UserDefaults(file_).integer("c"), 5);
    writer->runPending();
}

TEST_F(UserDefaultsTest, TypedReadersConvertOnlyWhatFits) {
    UserDefaults defaults;
    defaults.set("int", -5);
    defaults.set("float", 2.9);
    defaults.set("negFloat", -2.9);
    defaults.set("huge", 1e300);
    defaults.set("bigUnsigned", 18446744073709551615ull);
    defaults.set("zero", 0);
    defaults.set("text", "7");
    defaults.set("bool", false);

    struct Case {
        const char* key;
        std::optional<std::int64_t> integer;
        std::optional<bool> boolean;
        std::optional<std::string> string;
    };
    const Case cases[] = {
        {"int", -5, true, std::nullopt},
        {"float", 2, true, std::nullopt},
        {"negFloat", -2, true, std::nullopt},
        {"huge", std::nullopt, true, std::nullopt},
        {"bigUnsigned", std::nullopt, true, std::nullopt},
        {"zero", 0, false, std::nullopt},
        {"text", std::nullopt, std::nullopt, "7"},
        {"bool", std::nullopt, false, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(defaults.integer(c.key), c.integer);
        EXPECT_EQ(defaults.boolean(c.key), c.boolean);
        EXPECT_EQ(defaults.string(c.key), c.string);
    }
    EXPECT_TRUE(defaults.file().empty());
}

TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideAndTheStoreStartsEmpty) {
    fs::create_directories(dir_);
    for (const std::string bad : {"{\"a\": 1", "[1, 2]", ""}) {
        SCOPED_TRACE(bad);
        std::ofstream(file_) << bad;
        testing::LogCapture capture;
        UserDefaults defaults(file_);
        EXPECT_TRUE(defaults.keys().empty());
        EXPECT_TRUE(capture.contains("config", file_.string()));
        EXPECT_EQ(capture.records().at(0).level, LogLevel::error);
        EXPECT_EQ(contents(fs::path(file_.string() + ".corrupt")), bad);
        EXPECT_FALSE(fs::exists(file_));

        defaults.set("a", 2);
        EXPECT_EQ(UserDefaults(file_).integer("a"), 2);
        fs::remove(file_);
    }
}

TEST_F(UserDefaultsTest, OnlyAReadableFileBecomesThePreviousCopy) {
    UserDefaults defaults(file_);
    defaults.set("a", 1);
    defaults.set("a", 2);
    EXPECT_EQ(UserDefaults(defaults.previousFile()).integer("a"), 1);

    // Damaged behind the store's back: the next write sets it aside and keeps the good copy.
    std::ofstream(file_) << "{\"a\": ";
    testing::LogCapture capture;
    defaults.set("a", 3);
    EXPECT_EQ(contents(file_.string() + ".corrupt"), "{\"a\": ");
    EXPECT_TRUE(capture.contains("config", "moved aside"));
    EXPECT_EQ(UserDefaults(defaults.previousFile()).integer("a"), 1);

    // Another writer's readable file is a good copy too.
    UserDefaults(file_).set("a", 4);
    defaults.set("b", 1);
    EXPECT_EQ(UserDefaults(defaults.previousFile()).integer("a"), 4);
    EXPECT_EQ(UserDefaults(file_).integer("a"), 3) << "the store writes what it holds";
}

TEST_F(UserDefaultsTest, ReloadOfAnUnreadableFileKeepsTheValuesInMemory) {
    UserDefaults defaults(file_);
    defaults.set("a", 1);
    std::vector<std::string> seen;
    auto token = defaults.observe("", [&](const std::string& key) { seen.push_back(key); });
    std::ofstream(file_) << std::string(100000, '[') << std::string(100000, ']');

    testing::LogCapture capture;
    defaults.reload();
    EXPECT_EQ(defaults.integer("a"), 1);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(capture.contains("config", "keeping the settings in memory"));
}

TEST_F(UserDefaultsTest, FailedWriteIsLoggedAndTheValueStillChanges) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "not-a-dir") << "x";
    UserDefaults defaults(dir_ / "not-a-dir" / "store.json");
    std::vector<std::string> seen;
    auto token = defaults.observe("", [&](const std::string& key) { seen.push_back(key); });

    testing::LogCapture capture;
    defaults.set("k", "v");
    EXPECT_EQ(defaults.string("k"), "v");
    EXPECT_EQ(seen, std::vector<std::string>{"k"});
    EXPECT_TRUE(capture.contains("config", "cannot write"));
}

TEST_F(UserDefaultsTest, ObserversHearOfRealChangesToTheirKey) {
    UserDefaults defaults(file_);
    std::vector<std::string> forA;
    std::vector<std::string> forAll;
    auto tokenA = defaults.observe("a", [&](const std::string& key) { forA.push_back(key); });
    auto tokenAll = defaults.observe("", [&](const std::string& key) { forAll.push_back(key); });

    defaults.set("a", 1);
    defaults.set("b", 1);
    defaults.set("a", 1);    // same value: nothing
    defaults.set("a", 1.0);  // another type: a change
    defaults.remove("a");
    defaults.remove("a");    // already gone: nothing
    defaults.set("b", nullptr);  // null removes
    EXPECT_EQ(forA, (std::vector<std::string>{"a", "a", "a"}));
    EXPECT_EQ(forAll, (std::vector<std::string>{"a", "b", "a", "a", "b"}));

    tokenA.reset();
    defaults.set("a", 2);
    EXPECT_EQ(forA.size(), 3u);
    EXPECT_EQ(forAll.back(), "a");
}

TEST_F(UserDefaultsTest, ObserversMayRemoveObserversAndWriteFromTheCallback) {
    UserDefaults defaults(file_);
    std::vector<std::string> calls;
    ObserverToken first;
    ObserverToken second;
    first = defaults.observe("a", [&](const std::string&) {
        calls.push_back("first");
        second.reset();
        first.reset();
        defaults.set("echo", defaults.integer("a").value_or(0));  // the store's lock is free here
    });
    second = defaults.observe("a", [&](const std::string&) { calls.push_back("second"); });
    auto echo = defaults.observe("echo", [&](const std::string&) { calls.push_back("echo"); });

    defaults.set("a", 5);
    defaults.set("a", 6);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "echo"}));
    EXPECT_EQ(defaults.integer("echo"), 5);
}

TEST_F(UserDefaultsTest, TokenOutlivingTheStoreIsHarmless) {
    ObserverToken token;
    {
        UserDefaults defaults;
        token = defaults.observe("a", [](const std::string&) {});
    }
    token.reset();
    SUCCEED();
}

TEST_F(UserDefaultsTest, ReloadPicksUpAnotherWritersChangesAndNotifiesThem) {
    UserDefaults mine(file_);
    mine.set("same", 1);
    mine.set("changed", 1);
    mine.set("removed", 1);
    std::vector<std::string> seen;
    auto token = mine.observe("", [&](const std::string& key) { seen.push_back(key); });

    {
        UserDefaults other(file_);
        other.set("changed", 2);
        other.remove("removed");
        other.set("added", "x");
    }
    EXPECT_TRUE(seen.empty());
    mine.reload();
    EXPECT_EQ(seen, (std::vector<std::string>{"added", "changed", "removed"}));
    EXPECT_EQ(mine.integer("changed"), 2);
    EXPECT_EQ(mine.string("added"), "x");
    EXPECT_EQ(mine.object("removed"), std::nullopt);

    seen.clear();
    mine.reload();
    EXPECT_TRUE(seen.empty());
}

TEST_F(UserDefaultsTest, StandardAndSuitesLiveInTheConfigDirectory) {
    auto standard = UserDefaults::standard();
    EXPECT_EQ(standard->file(), Paths::configDirectory() / "org.zentrovia.Orbilane.json");
    EXPECT_EQ(UserDefaults::standard(), standard);
    auto suite = UserDefaults::suite("group.test");
    EXPECT_EQ(suite->file(), Paths::configDirectory() / "group.test.json");
    EXPECT_EQ(UserDefaults::suite("group.test"), suite);
}

}  // namespace
}  // namespace orbilane
