// Icons of mirrored notifications: payload transfers into a private directory, the cache by
// hash, file names from phone ids, the clean-up and the bounds.

#include "Services/Notifications/NotificationsTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::FakePayloadDownload;
using testing::NotificationsFixture;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned mode(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class NotificationIconsTest : public NotificationsFixture {
protected:
    void SetUp() override {
        connect(phone);
        settle();
    }
    fs::path privateDirectory() const { return icons.path() / "private"; }
    std::optional<fs::path> imageOf(const std::string& id) {
        auto delivered = center->delivered(localId(phone, id));
        return delivered ? delivered->request.imagePath : std::nullopt;
    }
    std::vector<std::string> filesIn(const fs::path& directory) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::shared_ptr<FakePayloadDownload> payload(const std::string& bytes) {
        return std::make_shared<FakePayloadDownload>(bytes);
    }

    testing::Peer phone = testing::notificationPhone();
};

TEST(NotificationIconFileNameTest, PhoneIdsMakeSafeBoundedNames) {
    struct Case {
        std::string id;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"a/b:c", "a_b_c.png"},
        {"|\\<>\"?*", "_______.png"},
        {std::string("nul\0x", 5), "nul_x.png"},
        {"line\nbreak\x7f", "line_break_.png"},
        {"..", "...png"},
        {"Ünïcödé", "Ünïcödé.png"},
        {std::string(300, 'x'), StableHashing::sha256(std::string(300, 'x')) + ".png"},
    };
    for (const auto& c : cases) EXPECT_EQ(NotificationIcons::fileName(c.id), c.name) << c.id;
    for (const auto& valid : {"abc123", "ABCDEF0", "0"}) EXPECT_TRUE(NotificationIcons::isValidHash(valid)) << valid;
    for (const auto& invalid : {"", "xyz", "ab cd", "ab-12"}) EXPECT_FALSE(NotificationIcons::isValidHash(invalid)) << invalid;
    EXPECT_FALSE(NotificationIcons::isValidHash(std::string(129, 'a')));
}

TEST_F(NotificationIconsTest, AnIconPayloadBecomesTheNotificationsImageInThePrivateDirectory) {
    receive(phone, notification("a/b", {{"payloadHash", "AB12"}}), payload("PNG-BYTES"));
    auto image = imageOf("a/b");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->parent_path(), privateDirectory());
    EXPECT_EQ(image->filename(), "a_b.png");
    EXPECT_EQ(readFile(*image), "PNG-BYTES");
    EXPECT_EQ(mode(*image), 0600u);
    EXPECT_EQ(mode(privateDirectory()), 0700u);
    EXPECT_TRUE(fs::exists(privateDirectory() / "AB12.png.cache"));
    EXPECT_EQ(mode(privateDirectory() / "AB12.png.cache"), 0600u);

    // A later packet with a known hash copies the cached icon: no transfer.
    auto second = payload("OTHER");
    receive(phone, notification("c", {{"payloadHash", "AB12"}}), second);
    EXPECT_FALSE(second->started);
    EXPECT_TRUE(second->closed);
    ASSERT_TRUE(imageOf("c"));
    EXPECT_EQ(readFile(*imageOf("c")), "PNG-BYTES");
    // Without a payload too; the hash's case matters.
    receive(phone, notification("d", {{"payloadHash", "AB12"}}));
    EXPECT_TRUE(imageOf("d"));
    receive(phone, notification("e", {{"payloadHash", "ab12"}}));
    EXPECT_FALSE(imageOf("e"));
    // An update without payload or hash keeps the id's icon.
    receive(phone, notification("c", {{"text", "update"}}));
    EXPECT_TRUE(imageOf("c"));
}

TEST_F(NotificationIconsTest, APayloadThatCannotBeAnIconLeavesTheNotificationWithoutOne) {
    struct Case {
        const char* name;
        std::shared_ptr<FakePayloadDownload> download;
        bool started;
        bool cached;
    };
    auto tooLarge = std::make_shared<FakePayloadDownload>("x", 4 * 1024 * 1024 + 1);
    auto outgrows = std::make_shared<FakePayloadDownload>(std::string(4 * 1024 * 1024 + 10, 'x'), std::nullopt);
    auto broken = payload("PNG");
    broken->failTransfer = true;
    const std::vector<Case> cases = {
        {"announced past 4 MiB: not fetched", tooLarge, false, false},
        {"outgrows 4 MiB: failed", outgrows, true, false},
        {"a transfer that breaks", broken, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "fail" + std::to_string(n++);
        receive(phone, notification(id, {{"payloadHash", "ff" + std::to_string(n)}}), c.download);
        EXPECT_EQ(c.download->started, c.started) << c.name;
        EXPECT_TRUE(center->isDelivered(localId(phone, id))) << c.name;
        EXPECT_FALSE(imageOf(id)) << c.name;
    }
    EXPECT_EQ(service->icons().cachedCount(), 0u);
    EXPECT_TRUE(filesIn(privateDirectory()).empty()) << "no partial file is left behind";

    // A hash that is no hash: shown with its icon, not cached, and said so.
    testing::LogCapture logs;
    receive(phone, notification("badhash", {{"payloadHash", "not-hex"}}), payload("PNG"));
    EXPECT_TRUE(imageOf("badhash"));
    EXPECT_EQ(service->icons().cachedCount(), 0u);
    EXPECT_TRUE(logs.contains("services", "Failed to process downloaded icon for badhash: invalidPayloadHash"));
}

TEST_F(NotificationIconsTest, ASecondIconForAnIdNeverOverwritesAFileAndAWithdrawalDeletesIt) {
    receive(phone, notification("a", {{"text", "1"}}), payload("ONE"));
    const auto first = *imageOf("a");
    // A foreign file where the next name would go is left alone.
    std::ofstream(privateDirectory() / "a(1).png") << "NOT OURS";
    receive(phone, notification("a", {{"text", "2"}}), payload("TWO"));
    const auto second = *imageOf("a");
    EXPECT_EQ(second.filename(), "a(2).png");
    EXPECT_EQ(readFile(second), "TWO");
    EXPECT_EQ(readFile(privateDirectory() / "a(1).png"), "NOT OURS");
    EXPECT_FALSE(fs::exists(first)) << "the replaced icon is deleted";

    receive(phone, {{"id", "a"}, {"isCancel", true}});
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(NotificationIconsTest, TheCleanupTouchesOnlyThePrivateDirectoryAndRunsBeforeAnyIconWork) {
    auto device = manager->device(phone.id());
    // The program starts again; files of the earlier run, and files of others beside them.
    build();
    for (const auto* name : {"old.png", "old.png.cache", "old.part"}) {
        std::ofstream(privateDirectory() / name) << "stale";
    }
    std::ofstream(privateDirectory() / "keep.txt") << "other";
    std::ofstream(icons.path() / "users.png") << "mine";
    testing::LogCapture logs;
    // The first thing after the restart is an icon transfer, before any device was set up.
    DataPacket packet("kdeconnect.notification", notification("fresh"));
    packet.downloadTask = payload("NEW");
    ASSERT_TRUE(service->handleDataPacket(packet, device, nullptr));
    queue->runPending();
    EXPECT_TRUE(logs.contains("services", "Cleaned up 3 stale notification icon files"));
    EXPECT_EQ(filesIn(privateDirectory()), (std::vector<std::string>{"fresh.png", "keep.txt"}));
    EXPECT_EQ(readFile(icons.path() / "users.png"), "mine");
}

TEST_F(NotificationIconsTest, WithoutAPrivateDirectoryNotificationsAreShownWithoutIcons) {
    // A file where the directory would be: no directory can be made there.
    std::ofstream(icons.path() / "blocker") << "x";
    NotificationsService::Environment environment;
    environment.center = center;
    environment.presenter = presenter;
    environment.mainQueue = queue;
    environment.iconQueue = queue;
    environment.iconDirectory = icons.path() / "blocker" / "icons";
    services = std::make_shared<ServiceManager>();
    manager = DeviceManager::create(host, services);
    service = NotificationsService::create(environment);
    services->add(service);
    testing::LogCapture logs;
    connect(phone);
    settle();
    receive(phone, notification("n"), payload("PNG"));
    EXPECT_TRUE(logs.contains("services", "No private directory for notification icons"));
    EXPECT_TRUE(logs.contains("services", "No temporary file for a notification icon"));
    EXPECT_TRUE(center->isDelivered(localId(phone, "n")));
    EXPECT_FALSE(imageOf("n"));
}

TEST_F(NotificationIconsTest, IconTablesStayWithinTheirBoundsAndDeleteWhatGoes) {
    NotificationsService::Limits limits;
    limits.icons.maxIconFiles = 5;
    limits.icons.maxCachedIcons = 3;
    limits.icons.maxCachedBytes = 1000;
    limits.burst.allowance = 40;  // every one shown at once: the burst has a test of its own
    build(limits);
    connect(phone);
    settle();
    for (int i = 0; i < 40; ++i) {
        char hash[16];
        std::snprintf(hash, sizeof hash, "%04x", i);
        receive(phone, notification("n" + std::to_string(i), {{"payloadHash", hash}}), payload(std::string(300, 'p')));
    }
    EXPECT_EQ(service->icons().iconCount(), 5u);
    EXPECT_EQ(service->icons().cachedCount(), 3u);
    EXPECT_LE(service->icons().cachedBytes(), 1000u);
    const auto files = filesIn(privateDirectory());
    EXPECT_EQ(files.size(), 5u + 3u) << "every file pushed out of a table was deleted";
    EXPECT_TRUE(imageOf("n39"));
}

}  // namespace
}  // namespace orbilane
