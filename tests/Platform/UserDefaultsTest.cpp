#include "Platform/BoundedJson.h"
#include "Platform/Paths.h"
#include "Platform/UserDefaults.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

TEST_F(UserDefaultsTest, SettingsAStartWouldRefuseAreNeverWritten) {
    // A value nested `levels` deep, which the top object takes one level deeper.
    const auto nested = [](std::size_t levels) {
        Json value = Json::array();
        for (std::size_t level = 1; level < levels; ++level) value = Json::array({std::move(value)});
        return value;
    };
    const struct {
        const char* name;
        Json value;
    } refused[] = {
        {"larger than a start reads", std::string(UserDefaults::maxFileSize, 'x')},
        {"nested deeper than a start reads", nested(kMaxJsonNestingDepth)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        UserDefaults defaults(file_);
        defaults.set("id", "host");
        const std::string written = contents(file_);

        testing::LogCapture capture;
        defaults.set("big", c.value);
        EXPECT_TRUE(capture.contains("config", "not writing " + file_.string()));
        EXPECT_EQ(defaults.object("big"), c.value) << "the value in memory changes all the same";
        EXPECT_EQ(contents(file_), written);
        EXPECT_EQ(UserDefaults(file_).dictionaryRepresentation(), (Json{{"id", "host"}}));

        // Without it the settings are written again.
        defaults.remove("big");
        defaults.set("more", 1);
        EXPECT_EQ(UserDefaults(file_).dictionaryRepresentation(), (Json{{"id", "host"}, {"more", 1}}));
    }

    // At the bound, the value is written and a start reads it back.
    UserDefaults defaults(file_);
    defaults.set("deepest", nested(kMaxJsonNestingDepth - 1));
    EXPECT_EQ(UserDefaults(file_).object("deepest"), nested(kMaxJsonNestingDepth - 1));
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

// ---- A store two programs change at once

class SharedUserDefaultsTest : public UserDefaultsTest {
protected:
    UserDefaults::CrossProcess sharing(uid_t owner = geteuid()) const { return {dir_ / "store.lock", owner}; }
};

TEST_F(SharedUserDefaultsTest, TwoProcessesChangingDifferentKeysLoseNothing) {
    constexpr int changes = 40;
    UserDefaults(file_, sharing()).set("base", "kept");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const auto writeKeys = [&](const std::string& prefix) {
        // Each change starts from the file, as the other process left it.
        UserDefaults store(file_, sharing());
        for (int i = 0; i < changes; ++i) store.set(prefix + std::to_string(i), i);
        store.remove(prefix + "0");
    };
    if (child == 0) {
        char byte;
        (void)!read(go[0], &byte, 1);
        writeKeys("child.");
        _exit(0);
    }
    (void)!write(go[1], "g", 1);
    writeKeys("parent.");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(go[0]);
    close(go[1]);

    const auto values = UserDefaults(file_, sharing()).dictionaryRepresentation();
    EXPECT_EQ(values.size(), 1u + 2 * (changes - 1));
    EXPECT_EQ(values.value("base", ""), "kept");
    for (const std::string prefix : {"parent.", "child."}) {
        EXPECT_FALSE(values.contains(prefix + "0"));
        for (int i = 1; i < changes; ++i) EXPECT_EQ(values.value(prefix + std::to_string(i), -1), i) << prefix << i;
    }
}

TEST_F(SharedUserDefaultsTest, ReadsAndChangesSeeTheOtherProgramsFile) {
    UserDefaults mine(file_, sharing());
    UserDefaults theirs(file_, sharing());
    mine.set("mine", 1);
    theirs.set("theirs", 2);
    EXPECT_EQ(mine.integer("theirs"), 2) << "read from the file, not from memory";
    mine.set("mine", 3);
    EXPECT_EQ(theirs.integer("theirs"), 2) << "my change kept their key";
    EXPECT_EQ(theirs.integer("mine"), 3);

    struct stat info {};
    ASSERT_EQ(stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(mine.previousFile())) << "no copy from which taken keys could return";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"store.json", "store.lock"}));
}

TEST_F(SharedUserDefaultsTest, TakeReadsAndRemovesSeveralKeysInOneStep) {
    UserDefaults store(file_, sharing());
    store.modify([](UserDefaults::Json& values) {
        values["a"] = 1;
        values["b"] = Json::array({"x"});
        values["other"] = true;
    });
    std::vector<std::string> seen;
    auto token = store.observe("", [&](const std::string& key) { seen.push_back(key); });

    const auto taken = store.take({"a", "b", "missing"});
    EXPECT_EQ(taken, (Json{{"a", 1}, {"b", Json::array({"x"})}}));
    EXPECT_EQ(UserDefaults(file_).dictionaryRepresentation(), (Json{{"other", true}}));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.take({"a", "b"}), Json::object()) << "taken once";
}

TEST_F(SharedUserDefaultsTest, ASymlinkedOrForeignLockFileIsRefusedAndNothingChanges) {
    UserDefaults(file_, sharing()).set("a", 1);
    const auto unchanged = contents(file_);
    const auto expectRefused = [&](UserDefaults& store, const std::string& why) {
        testing::LogCapture capture;
        EXPECT_FALSE(store.modify([](UserDefaults::Json& values) { values["a"] = 2; })) << why;
        store.set("b", 1);
        EXPECT_EQ(store.take({"a"}), Json::object()) << why;
        EXPECT_EQ(contents(file_), unchanged) << why;
        EXPECT_TRUE(capture.contains("config", why)) << why;
    };

    UserDefaults foreign(file_, sharing(geteuid() + 1));
    expectRefused(foreign, "belongs to user");

    // A lock file that points elsewhere is not followed; its target stays as it was.
    const auto target = dir_ / "target";
    std::ofstream(target) << "keep";
    fs::remove(dir_ / "store.lock");
    fs::create_symlink(target, dir_ / "store.lock");
    UserDefaults linked(file_, sharing());
    expectRefused(linked, "symbolic links");
    EXPECT_EQ(contents(target), "keep");
}

TEST_F(SharedUserDefaultsTest, DamagedFileReadsEmptyAndTheNextChangeSetsItAside) {
    fs::create_directories(dir_);
    for (const std::string bad : {"{\"a\": 1", "[1, 2]", ""}) {
        SCOPED_TRACE(bad);
        std::ofstream(file_) << bad;
        testing::LogCapture capture;
        UserDefaults store(file_, sharing());
        EXPECT_EQ(store.object("a"), std::nullopt);
        EXPECT_TRUE(store.keys().empty());
        EXPECT_TRUE(capture.contains("config", "reading it as empty"));
        EXPECT_EQ(contents(file_), bad) << "reading leaves it for the writer that holds the lock";

        store.set("b", 2);
        EXPECT_EQ(contents(fs::path(file_.string() + ".corrupt")), bad);
        EXPECT_EQ(UserDefaults(file_).dictionaryRepresentation(), (Json{{"b", 2}}));
        fs::remove(file_);
    }
}

TEST_F(SharedUserDefaultsTest, AChangeAStartWouldRefuseIsNotStored) {
    Json deep = Json::array();
    for (std::size_t level = 1; level < kMaxJsonNestingDepth; ++level) deep = Json::array({std::move(deep)});
    for (const Json& refused : {Json(std::string(UserDefaults::maxFileSize, 'x')), deep}) {
        fs::remove_all(dir_);
        UserDefaults store(file_, sharing());
        store.set("id", "host");
        const auto unchanged = contents(file_);

        testing::LogCapture capture;
        EXPECT_FALSE(store.modify([&](UserDefaults::Json& values) { values["big"] = refused; }));
        EXPECT_TRUE(capture.contains("config", "not writing " + file_.string()));
        EXPECT_EQ(contents(file_), unchanged);
        EXPECT_EQ(store.object("big"), std::nullopt);
    }
}

TEST_F(SharedUserDefaultsTest, SharedSuiteLivesInTheConfigDirectoryWithItsLock) {
    auto suite = UserDefaults::sharedSuite("group.shared");
    EXPECT_EQ(suite->file(), Paths::configDirectory() / "group.shared.json");
    EXPECT_EQ(UserDefaults::sharedSuite("group.shared"), suite);
    suite->set("k", 1);
    EXPECT_TRUE(fs::is_regular_file(Paths::configDirectory() / "group.shared.lock"));
    EXPECT_EQ(UserDefaults(suite->file()).integer("k"), 1);
}

}  // namespace
}  // namespace orbilane
