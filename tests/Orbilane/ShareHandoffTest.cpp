#include "Orbilane/ShareHandoff.h"

#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryKeychain.h"
#include "fakes/RecordingExtensionShareService.h"
#include "fakes/RecordingShareSignals.h"
#include "fakes/RecordingUserNotificationCenter.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = UserDefaults::Json;
using Strings = std::vector<std::string>;
using testing::ManualMainQueue;
using testing::RecordingExtensionShareService;
using testing::RecordingShareSignals;
using testing::RecordingUserNotificationCenter;

constexpr const char* phone = "phone-id";

// Two files and a folder to share.
fs::path freshDirectory() {
    const auto dir = testing::freshTestDirectory("share-handoff-test");
    fs::create_directories(dir / "files" / "folder");
    std::ofstream(dir / "files" / "a.txt") << "a";
    std::ofstream(dir / "files" / "b.txt") << "b";
    return dir;
}

std::shared_ptr<Device> makeDevice(const std::string& id, const std::string& name, DeviceType type) {
    auto config = DeviceConfiguration::create(id, std::make_shared<UserDefaults>(),
                                              std::make_shared<testing::MemoryKeychain>());
    config->setName(name);
    config->setType(type);
    return Device::createOffline(config);
}

std::shared_ptr<ShareHandoffChannel> openChannel(const fs::path& dir, std::shared_ptr<ShareSignals> signals) {
    return std::make_shared<ShareHandoffChannel>(
        AppDefaultsStore(
            std::make_shared<UserDefaults>(dir / "share.json", UserDefaults::CrossProcess{dir / "share.lock"})),
        std::move(signals));
}

class ShareHandoffTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The status as the share program would read it at the moment of each status signal.
        signals->onSend = [this](ShareSignal signal) {
            if (signal == ShareSignal::status) statusesAtSignal.push_back(onDisk().value(statusesKey, Json::object()));
        };
    }

    // The file as another program sees it now.
    Json onDisk() const { return UserDefaults(dir / "share.json").dictionaryRepresentation(); }
    bool holdsHandoffKeys() const {
        const auto disk = onDisk();
        return disk.contains("org.zentrovia.share.selectedDevice") ||
               disk.contains("org.zentrovia.share.fileBookmarkData") ||
               disk.contains("org.zentrovia.share.sharedTexts");
    }
    std::string uri(const std::string& name) const { return Url::fromFilePath(dir / "files" / name).string(); }
    // The share program writes the three keys as given (absent when null), then signals.
    void handOffRaw(const Json& keys) {
        shareProgram->store().defaults()->modify([&](Json& values) {
            for (const auto& [key, value] : keys.items()) values[key] = value;
        });
        signals->send(ShareSignal::handoff);
        queue->runPending();
    }
    void handOff(const ShareHandoffRecord& record) {
        shareProgram->handOff(record);
        queue->runPending();
    }
    // Forgets what earlier cases of a table left: notices, signals, statuses.
    void startCase() {
        notices->requests.clear();
        signals->sent.clear();
        statusesAtSignal.clear();
        channel->store().removeTransferStatuses();
    }

    static constexpr const char* statusesKey = "org.zentrovia.share.transferStatuses";

    fs::path dir = freshDirectory();
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RecordingShareSignals> signals = std::make_shared<RecordingShareSignals>();
    std::shared_ptr<ShareHandoffChannel> channel = openChannel(dir, signals);
    // The share program's own view of the same store.
    std::shared_ptr<ShareHandoffChannel> shareProgram = openChannel(dir, signals);
    std::shared_ptr<RecordingUserNotificationCenter> notices = std::make_shared<RecordingUserNotificationCenter>();
    std::shared_ptr<RecordingExtensionShareService> service = std::make_shared<RecordingExtensionShareService>(channel);
    bool serviceRegistered = true;
    std::vector<std::shared_ptr<Device>> devices = {makeDevice(phone, "Pixel", DeviceType::Phone),
                                                    makeDevice("tablet-id", "Tab & Co", DeviceType::Tablet)};
    double clock = 1700000000.5;
    std::vector<Json> statusesAtSignal;
    std::shared_ptr<ShareHandoff> handoff = ShareHandoff::create({
        queue,
        channel,
        notices,
        [this] { return devices; },
        [this](const std::string& id) -> std::shared_ptr<Device> {
            for (const auto& device : devices) {
                if (device->id() == id) return device;
            }
            return nullptr;
        },
        [this]() -> std::shared_ptr<ExtensionShareService> { return serviceRegistered ? service : nullptr; },
        [this] { return clock; },
    });
};

TEST_F(ShareHandoffTest, HeartbeatAndDeviceListFromStartToTermination) {
    handOff({phone, {}, {"before start"}});
    EXPECT_TRUE(service->calls.empty()) << "nobody listens before start";

    handoff->start();
    auto disk = onDisk();
    EXPECT_EQ(disk["org.zentrovia.share.appLastHeartbeat"], 1700000000.5);
    EXPECT_EQ(disk["org.zentrovia.share.reachableDevices"],
              Json::parse(R"([{"id": "phone-id", "name": "Pixel", "type": "phone"},
                              {"id": "tablet-id", "name": "Tab & Co", "type": "tablet"}])"));
    EXPECT_EQ(handoff->validDevices(), devices);
    EXPECT_EQ(signals->observerCount(ShareSignal::handoff), 1u);

    clock += 29;
    queue->advance(29s);
    EXPECT_EQ(onDisk()["org.zentrovia.share.appLastHeartbeat"], 1700000000.5);
    clock += 1;
    queue->advance(1s);
    EXPECT_EQ(onDisk()["org.zentrovia.share.appLastHeartbeat"], 1700000030.5);
    clock += 30;
    queue->advance(30s);
    EXPECT_EQ(onDisk()["org.zentrovia.share.appLastHeartbeat"], 1700000060.5);

    devices.erase(devices.begin());
    handoff->updateValidDevices();
    EXPECT_EQ(onDisk()["org.zentrovia.share.reachableDevices"],
              Json::parse(R"([{"id": "tablet-id", "name": "Tab & Co", "type": "tablet"}])"));

    handoff->terminate();
    disk = onDisk();
    EXPECT_EQ(disk["org.zentrovia.share.appLastHeartbeat"], 0.0);
    EXPECT_EQ(disk["org.zentrovia.share.reachableDevices"], Json::array());
    EXPECT_TRUE(handoff->validDevices().empty());
    EXPECT_EQ(queue->timerCount(), 0u);
    EXPECT_EQ(signals->observerCount(ShareSignal::handoff), 0u);

    // Nothing runs after termination: no heartbeat, no list, no hand-off.
    clock += 100;
    queue->advance(90s);
    handoff->updateValidDevices();
    handoff->start();
    handOff({phone, {}, {"after quit"}});
    disk = onDisk();
    EXPECT_EQ(disk["org.zentrovia.share.appLastHeartbeat"], 0.0);
    EXPECT_EQ(disk["org.zentrovia.share.reachableDevices"], Json::array());
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(ShareHandoffTest, RefusalsTellTheUserReportFailedAndStillConsumeTheHandoff) {
    struct Case {
        const char* name;
        Json keys;
        bool serviceRegistered;
        const char* identifier;
        const char* body;
        bool reportsFailed;
    };
    const std::string file = uri("a.txt");
    const Case cases[] = {
        {"no target device",
         {{"org.zentrovia.share.selectedDevice", ""}, {"org.zentrovia.share.fileBookmarkData", {file}}},
         true, "NoDeviceSelected", "No target device was specified. Please try sharing again.", false},
        {"target of another type",
         {{"org.zentrovia.share.selectedDevice", 7}, {"org.zentrovia.share.sharedTexts", {"hi"}}},
         true, "NoDeviceSelected", "No target device was specified. Please try sharing again.", false},
        {"nothing to share",
         {{"org.zentrovia.share.selectedDevice", phone}, {"org.zentrovia.share.sharedTexts", Json::array()}},
         true, "NoShareData", "Nothing to share. Please try again.", true},
        {"a bookmark that is not a string spoils the list",
         {{"org.zentrovia.share.selectedDevice", phone}, {"org.zentrovia.share.fileBookmarkData", {file, 5}}},
         true, "NoShareData", "Nothing to share. Please try again.", true},
        {"no share service",
         {{"org.zentrovia.share.selectedDevice", phone}, {"org.zentrovia.share.sharedTexts", {"hi"}}},
         false, "ShareServiceUnavailable", "Share service is not available. Please restart Orbilane.", true},
        {"device no longer in the table",
         {{"org.zentrovia.share.selectedDevice", "gone-id"}, {"org.zentrovia.share.fileBookmarkData", {file}}},
         true, "DeviceUnreachable", "The selected device is no longer reachable.", true},
    };
    handoff->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        serviceRegistered = c.serviceRegistered;

        handOffRaw(c.keys);
        ASSERT_EQ(notices->requests.size(), 1u);
        const auto& notice = notices->requests[0];
        EXPECT_EQ(notice.identifier, c.identifier);
        EXPECT_EQ(notice.title, "Orbilane Share");
        EXPECT_EQ(notice.subtitle, "");
        EXPECT_EQ(notice.body, c.body);
        EXPECT_TRUE(notice.defaultSound);
        EXPECT_EQ(notice.interruptionLevel, InterruptionLevel::active);

        const auto target = c.keys["org.zentrovia.share.selectedDevice"];
        const Json expected = c.reportsFailed ? Json{{target.get<std::string>(), "failed"}} : Json::object();
        EXPECT_EQ(onDisk().value(statusesKey, Json::object()), expected);
        EXPECT_EQ(std::count(signals->sent.begin(), signals->sent.end(), ShareSignal::status), c.reportsFailed ? 1 : 0);
        EXPECT_FALSE(holdsHandoffKeys()) << "consumed on this path too";
        EXPECT_TRUE(service->calls.empty());
    }
}

TEST_F(ShareHandoffTest, SuccessOnlyWhenEveryItemWentAndNoticesNameTheCause) {
    struct Case {
        const char* name;
        Strings bookmarks;
        Strings texts;
        bool textsGo;
        Strings calls;
        std::optional<std::string> fileAccessDenied;
        std::optional<std::string> statusNow;  // none: waits for its uploads
        std::optional<ExtensionUploadRecord> pending;
        std::vector<bool> uploads;
        std::optional<std::string> finalStatus;
    };
    const std::string a = uri("a.txt");
    const std::string b = uri("b.txt");
    const std::string gone = uri("gone.txt");
    const std::string folder = uri("folder") + "/";
    const std::string link = "https://example.com/page?x=1";
    const auto toPhone = [](const std::string& call) { return call + " -> " + phone; };
    const std::string unreadableOne = "1 of 3 items could not be read: moved, deleted or without permission to read.";
    const std::string refusedOne =
        "1 of 3 items were refused by the share service: the device is not reachable, or it cannot send them.";
    const Case cases[] = {
        {"files that all upload", {a, b}, {}, true, {toPhone("url:" + a), toPhone("url:" + b)},
         std::nullopt, std::nullopt, ExtensionUploadRecord{2, 0, 0, 0}, {true, true}, "success"},
        {"an upload that fails", {a, b}, {}, true, {toPhone("url:" + a), toPhone("url:" + b)},
         std::nullopt, std::nullopt, ExtensionUploadRecord{2, 0, 0, 0}, {false, true}, "failed"},
        // The uploads all went, yet one file never left: the pending record carries it.
        {"a text, two uploads and a file that cannot be read", {a, gone, b}, {"note"}, true,
         {toPhone("url:" + a), toPhone("url:" + b), toPhone("text:note")},
         unreadableOne, std::nullopt, ExtensionUploadRecord{2, 0, 0, 1}, {true, true}, "failed"},
        {"two files that cannot be read", {gone, "file:relative.txt"}, {}, true, {},
         "2 of 2 items could not be read: moved, deleted or without permission to read.", "failed",
         std::nullopt, {}, std::nullopt},
        {"a text and a file that cannot be read", {gone}, {"note"}, true, {toPhone("text:note")},
         "1 of 1 items could not be read: moved, deleted or without permission to read.", "failed",
         std::nullopt, {}, std::nullopt},
        {"a web link", {link}, {}, true, {toPhone("url:" + link)}, std::nullopt, "success", std::nullopt, {},
         std::nullopt},
        {"texts only", {}, {"one", "two"}, true, {toPhone("text:one"), toPhone("text:two")}, std::nullopt,
         "success", std::nullopt, {}, std::nullopt},
        {"a text the device did not take", {}, {"one", "two"}, false, {toPhone("text:one"), toPhone("text:two")},
         std::nullopt, "failed", std::nullopt, {}, std::nullopt},
        {"a folder the share service refuses, and a link", {folder, link}, {}, true,
         {toPhone("url:" + folder), toPhone("url:" + link)},
         "1 of 2 items were refused by the share service: the device is not reachable, or it cannot send them.",
         "failed", std::nullopt, {}, std::nullopt},
        {"one file unreadable, one refused, one uploaded", {gone, folder, a}, {}, true,
         {toPhone("url:" + folder), toPhone("url:" + a)}, unreadableOne + " " + refusedOne, std::nullopt,
         ExtensionUploadRecord{1, 0, 0, 2}, {true}, "failed"},
    };
    handoff->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        service = std::make_shared<RecordingExtensionShareService>(channel);
        service->textsGo = c.textsGo;

        handOff({phone, c.bookmarks, c.texts});
        EXPECT_EQ(service->calls, c.calls);
        EXPECT_FALSE(holdsHandoffKeys());
        if (c.fileAccessDenied) {
            ASSERT_EQ(notices->requests.size(), 1u);
            EXPECT_EQ(notices->requests[0].identifier, "FileAccessDenied");
            EXPECT_EQ(notices->requests[0].subtitle, "Oops! We got lost!");
            EXPECT_EQ(notices->requests[0].body, *c.fileAccessDenied);
        } else {
            EXPECT_TRUE(notices->requests.empty());
        }

        const auto status = [&] { return onDisk().value(statusesKey, Json::object()).value(phone, ""); };
        EXPECT_EQ(status(), c.statusNow.value_or("")) << "reported at once";
        EXPECT_EQ(service->pendingExtensionUploads().record(phone), c.pending);
        for (bool uploaded : c.uploads) {
            EXPECT_EQ(status(), "") << "nothing before the last upload";
            service->pendingExtensionUploads().uploadEnded(phone, uploaded);
        }
        const auto expected = c.statusNow ? c.statusNow : c.finalStatus;
        EXPECT_EQ(status(), *expected);
        // One status signal, sent once the status was in the file.
        ASSERT_EQ(statusesAtSignal.size(), 1u);
        EXPECT_EQ(statusesAtSignal[0].value(phone, ""), *expected);
    }
}

TEST_F(ShareHandoffTest, FilesOfARefusedHandoffNeverTravelWithALaterOne) {
    handoff->start();
    // A file hand-off to a device that has gone away is refused...
    handOff({"gone-id", {uri("a.txt")}, {}});
    ASSERT_EQ(notices->requests.size(), 1u);
    EXPECT_EQ(notices->requests[0].identifier, "DeviceUnreachable");
    // ...and a later text-only hand-off to another device, even from a share program that writes
    // only the keys it has, sends that text and nothing else.
    handOffRaw({{"org.zentrovia.share.selectedDevice", phone}, {"org.zentrovia.share.sharedTexts", {"hi"}}});
    EXPECT_EQ(service->calls, Strings{std::string("text:hi -> ") + phone});
    EXPECT_EQ(onDisk()[statusesKey], (Json{{"gone-id", "failed"}, {phone, "success"}}));
}

TEST_F(ShareHandoffTest, BookmarksResolveToReadableLocalFilesOrOtherUrls) {
    const auto file = dir / "files" / "a.txt";
    struct Case {
        const char* name;
        std::string bookmark;
        std::string resolved;  // empty: refused
        std::string why;
    };
    const Case cases[] = {
        {"a readable file", uri("a.txt"), uri("a.txt"), ""},
        {"localhost", "file://localhost" + file.string(), uri("a.txt"), ""},
        {"upper-case scheme", "FILE://" + file.string(), uri("a.txt"), ""},
        {"a folder keeps its mark", uri("folder"), uri("folder") + "/", ""},
        {"a web link", "https://example.com/a?b=c#d", "https://example.com/a?b=c#d", ""},
        {"a missing file", uri("gone.txt"), "", "No such file"},
        {"another host", "file://elsewhere" + file.string(), "", "names another host"},
        {"a relative path", "file:a.txt", "", "not an absolute path"},
        {"a relative reference", "a.txt", "", "not an absolute URI"},
        {"nothing", "", "", "not an absolute URI"},
        {"not a URI", "file:///a b", "", "not a URI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = ShareHandoff::resolveBookmark(c.bookmark);
        if (c.resolved.empty()) {
            ASSERT_FALSE(resolved);
            EXPECT_NE(resolved.error().find(c.why), std::string::npos) << resolved.error();
        } else {
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(resolved->string(), c.resolved);
        }
    }
}

TEST_F(ShareHandoffTest, AFileThatCannotBeReadDoesNotResolve) {
    const auto secret = dir / "files" / "secret.txt";
    std::ofstream(secret) << "s";
    ASSERT_EQ(chmod(secret.c_str(), 0), 0);
    if (access(secret.c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads files of mode 000";
    const auto unreadable = ShareHandoff::resolveBookmark(uri("secret.txt"));
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().find("Permission denied"), std::string::npos);
}

TEST_F(ShareHandoffTest, AnUnresolvableBookmarkIsLoggedWithWhy) {
    handoff->start();
    testing::LogCapture capture;
    handOff({phone, {uri("gone.txt")}, {}});
    EXPECT_TRUE(capture.contains("general", "Failed to resolve bookmark: " + uri("gone.txt") + ": No such file"));
}

}  // namespace
}  // namespace orbilane
