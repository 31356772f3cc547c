// Album art over fake transfers: when it is asked for, how a transfer becomes a file and a
// cache entry, the bounds, safe names, and the pruning of the cache on a fixed clock.

#include "LogCapture.h"
#include "MprisTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace orbilane {
namespace {

using testing::FakePayloadDownload;
using testing::MprisServiceFixture;
using testing::readFile;

struct AlbumArtTest : MprisServiceFixture {
    std::shared_ptr<Device> phone;

    void SetUp() override {
        MprisServiceFixture::SetUp();
        phone = connect("Pixel");
        receive(phone, {{"playerList", {"Radio"}}});
        sent(phone);
    }

    std::shared_ptr<FakePayloadDownload> transfer(const std::string& playerName, const std::string& url,
                                                  std::string bytes, bool hold = false) {
        auto download = std::make_shared<FakePayloadDownload>(std::move(bytes));
        download->hold = hold;
        receive(phone, {{"player", playerName}, {"transferringAlbumArt", true}, {"albumArtUrl", url}}, download);
        return download;
    }

    std::vector<std::string> tempFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(service->files()->tempDirectory())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::filesystem::path cacheFile(const std::string& url) const {
        return service->files()->cacheDirectory() / MPRISService::getHashForAlbumArt(url);
    }
    std::optional<NowPlayingArtwork> artwork() const {
        return center->nowPlayingInfo() ? nowPlayingArtwork(*center->nowPlayingInfo()) : std::nullopt;
    }
};

TEST_F(AlbumArtTest, ArtIsAskedForOnceThenTransferredCachedAndShown) {
    receive(phone, {{"player", "Radio"}, {"title", "Song"}, {"albumArtUrl", "content://art/Cover.JPEG?x=1"}});
    EXPECT_EQ(sent(phone), (std::vector<Json>{{{"player", "Radio"}, {"albumArtUrl", "content://art/Cover.JPEG?x=1"}}}));
    receive(phone, {{"player", "Radio"}, {"title", "Song"}, {"albumArtUrl", "content://art/Cover.JPEG?x=1"}});
    EXPECT_TRUE(sent(phone).empty());  // the same URL asks nothing

    auto download = transfer("Radio", "content://art/Cover.JPEG?x=1", "PNG picture");
    EXPECT_TRUE(download->started);
    EXPECT_TRUE(service->albumArtDownloadInfos().empty());
    const std::string name = "Radio-albumart-" + seconds + ".jpeg";
    EXPECT_EQ(tempFiles(), std::vector<std::string>{name});
    EXPECT_EQ(readFile(cacheFile("content://art/Cover.JPEG?x=1")), "PNG picture");
    ASSERT_TRUE(artwork());
    EXPECT_EQ(artwork()->file, service->files()->tempDirectory() / name);
    EXPECT_EQ(artwork()->width, 64);

    // Another player with the same URL: served from the cache, no transfer started.
    receive(phone, {{"playerList", {"Radio", "Other"}}});
    sent(phone);
    auto again = transfer("Other", "content://art/Cover.JPEG?x=1", "PNG new bytes");
    EXPECT_FALSE(again->started);
    receive(phone, {{"player", "Other"}, {"albumArtUrl", "content://art/Cover.JPEG?x=1"}});
    EXPECT_TRUE(sent(phone).empty());
    ASSERT_TRUE(artwork());
    EXPECT_EQ(readFile(artwork()->file), "PNG picture");
    EXPECT_TRUE(artwork()->file.filename().string().starts_with("Other-"));
    EXPECT_EQ(artwork()->file.extension(), ".png");

    // An update without a URL clears the art.
    receive(phone, {{"player", "Other"}});
    EXPECT_FALSE(artwork());
    // After a restart the cache serves it, unrequested; the temporary folder starts empty.
    start();
    EXPECT_TRUE(tempFiles().empty());
    receive(phone, {{"playerList", {"Radio"}}});
    receive(phone, {{"player", "Radio"}, {"albumArtUrl", "content://art/Cover.JPEG?x=1"}});
    EXPECT_EQ(sent(phone), (std::vector<Json>{{{"player", "Radio"}, {"requestNowPlaying", true}, {"requestVolume", true}}}));
    ASSERT_TRUE(artwork());
}

TEST_F(AlbumArtTest, AFailedCacheCopyAsksThePhoneOnce) {
    std::filesystem::create_directories(cacheFile("u").parent_path());
    { std::ofstream(cacheFile("u")) << "PNG cached"; }
    std::filesystem::remove_all(service->files()->tempDirectory());  // copies cannot be made
    receive(phone, {{"player", "Radio"}, {"albumArtUrl", "u"}});
    EXPECT_EQ(sent(phone), (std::vector<Json>{{{"player", "Radio"}, {"albumArtUrl", "u"}}}));
    EXPECT_FALSE(artwork());
}

TEST_F(AlbumArtTest, TransfersThatFailLeaveNothingBehind) {
    struct Case {
        const char* what;
        std::shared_ptr<FakePayloadDownload> download;
        bool started;
    };
    auto cut = std::make_shared<FakePayloadDownload>("PNG half", 100);
    auto huge = std::make_shared<FakePayloadDownload>("PNG", limits.maxArtBytes + 1);
    auto unknown = std::make_shared<FakePayloadDownload>(std::string(limits.maxArtBytes + 1, 'x'), std::nullopt);
    auto refused = std::make_shared<FakePayloadDownload>("PNG");
    refused->failTransfer = true;
    for (const auto& c : {Case{"cut halfway", cut, true}, Case{"announced past the bound", huge, false},
                          Case{"unknown size past the bound", unknown, true}, Case{"failed", refused, true}}) {
        receive(phone, {{"player", "Radio"}, {"transferringAlbumArt", true}, {"albumArtUrl", c.what}}, c.download);
        EXPECT_EQ(c.download->started, c.started) << c.what;
        EXPECT_TRUE(tempFiles().empty()) << c.what;
        EXPECT_TRUE(service->albumArtDownloadInfos().empty()) << c.what;
        EXPECT_TRUE(sent(phone).empty()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(cacheFile(c.what))) << c.what;
    }
    // Bytes that are no picture are kept but give no artwork.
    transfer("Radio", "text", "not a picture");
    EXPECT_EQ(tempFiles().size(), 1u);
    EXPECT_FALSE(artwork());
}

TEST_F(AlbumArtTest, OneTransferPerUrlAndPlayerAndCleanUpCancelsThem) {
    auto first = transfer("Radio", "u", "PNG 1", true);
    auto second = transfer("Radio", "u", "PNG 2", true);
    EXPECT_TRUE(first->started);
    EXPECT_FALSE(second->started);
    auto tablet = connect("Tab");
    receive(tablet, {{"playerList", {"Tuner"}}});
    auto theirs = std::make_shared<FakePayloadDownload>("PNG t");
    theirs->hold = true;
    receive(tablet, {{"player", "Tuner"}, {"transferringAlbumArt", true}, {"albumArtUrl", "u"}}, theirs);
    EXPECT_TRUE(theirs->started);
    EXPECT_EQ(service->albumArtDownloadInfos().size(), 2u);
    EXPECT_EQ(tempFiles().size(), 2u);

    service->cleanup(phone);
    ASSERT_EQ(service->albumArtDownloadInfos().size(), 1u);
    EXPECT_EQ(service->albumArtDownloadInfos()[0].device, tablet);
    EXPECT_EQ(tempFiles().size(), 1u);  // the cancelled transfer's part file is gone
    first->finish();  // reports after the clean-up: not tracked any more
    queue->runPending();
    theirs->finish();
    queue->runPending();
    EXPECT_EQ(readFile(cacheFile("u")), "PNG t");
}

TEST_F(AlbumArtTest, PlayerNamesBecomeSafeFileNames) {
    struct Case {
        std::string player;
        std::string url;
        std::string name;
    };
    const std::string longName(300, 'n');
    const std::string stamp = "-albumart-" + seconds;
    for (const auto& c : {Case{"a/b/../c", "x.png", "a_b_.._c" + stamp + ".png"}, Case{"..", "x.exe", ".." + stamp + ".png"},
                          Case{std::string("nul\0x", 5), "x.GIF", "nul_x" + stamp + ".gif"},
                          Case{longName, "x.webp", std::string(96, 'n') + stamp + ".webp"},
                          Case{"Radio", "no-extension", "Radio" + stamp + ".png"}}) {
        receive(phone, {{"playerList", {c.player}}});
        transfer(c.player, c.url, "PNG");
        auto files = tempFiles();
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files[0], c.name);
        std::filesystem::remove(service->files()->tempDirectory() / files[0]);
    }
    // A clash within one second gets a UUID after the name.
    transfer("Radio", "one.png", "PNG");
    transfer("Radio", "two.png", "PNG");
    auto files = tempFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "Radio-albumart-" + seconds + ".png");
    EXPECT_EQ(files[1].size(), files[0].size() + 37);
    EXPECT_EQ(AlbumArtFiles::safeName("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9");  // never half a character
}

TEST_F(AlbumArtTest, TheCacheDropsWeekOldFilesAndKeepsItsByteBound) {
    auto dir = service->files()->cacheDirectory();
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, std::size_t bytes, std::int64_t age) {
        { std::ofstream(dir / name) << std::string(bytes, 'x'); }
        const auto when = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - age;
        timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    };
    write("exactly-a-week", 10, 604800);
    write("a-second-older", 10, 604801);
    write("fresh", 10, 0);
    service->files()->pruneCache();
    EXPECT_TRUE(std::filesystem::exists(dir / "exactly-a-week"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a-second-older"));
    EXPECT_TRUE(std::filesystem::exists(dir / "fresh"));

    AlbumArtFiles::Options options;
    options.tempDirectory = service->files()->tempDirectory();
    options.cacheDirectory = dir;
    options.limits.maxCacheBytes = 25;
    options.clock = [this] { return now; };
    AlbumArtFiles small(options);
    write("middle", 10, 100);
    small.pruneCache();  // 30 bytes: the oldest goes
    EXPECT_FALSE(std::filesystem::exists(dir / "exactly-a-week"));
    EXPECT_TRUE(std::filesystem::exists(dir / "middle"));
    EXPECT_TRUE(std::filesystem::exists(dir / "fresh"));
    auto stats = small.cacheStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->files, 2u);
    EXPECT_EQ(stats->bytes, 20u);
    std::filesystem::remove_all(dir);
    EXPECT_FALSE(small.cacheStats());

    // No cache folder yet, as in a fresh home, is nothing to clean and no error; a cache path
    // that cannot be listed is one.
    const auto errors = [](const testing::LogCapture& log) {
        const auto records = log.records();
        return std::count_if(records.begin(), records.end(), [](const LogRecord& r) {
            return r.level >= LogLevel::error && r.message.find("MPRIS::Failed to cleanup") != std::string::npos;
        });
    };
    {
        testing::LogCapture log;
        small.pruneCache();
        EXPECT_EQ(errors(log), 0);
    }
    { std::ofstream(dir) << "not a folder"; }
    testing::LogCapture log;
    small.pruneCache();
    EXPECT_EQ(errors(log), 1);
    std::filesystem::remove(dir);
}

}  // namespace
}  // namespace orbilane
