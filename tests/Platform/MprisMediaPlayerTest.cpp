// The now-playing entry as an MPRIS2 player on the test's own session bus, read and driven
// by playerctl and by direct calls.

#include "Platform/MprisMediaPlayer.h"

#include "PrivateDBus.h"
#include "Platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace orbilane {
namespace {

struct CommandRun {
    int status = -1;
    std::string output;
};

class MprisMediaPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        connection = bus.connect();
        ASSERT_TRUE(connection);
        main->invokeSync([&] {
            auto created = MprisMediaPlayer::create(connection, main);
            ASSERT_TRUE(created) << created.error().describe();
            player = *created;
            for (auto command : {RemoteCommand::pause, RemoteCommand::play, RemoteCommand::togglePlayPause,
                                 RemoteCommand::nextTrack, RemoteCommand::previousTrack,
                                 RemoteCommand::changePlaybackPosition}) {
                player->addHandler(command, [this](const RemoteCommandEvent& event) {
                    events.push_back(event);
                    return event.command == RemoteCommand::nextTrack ? RemoteCommandStatus::commandFailed
                                                                     : RemoteCommandStatus::success;
                });
            }
        });
    }
    void TearDown() override {
        main->invokeSync([&] { player.reset(); });
    }

    CommandRun playerctl(const std::string& arguments) {
        const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "' playerctl " + arguments + " 2>&1";
        CommandRun run;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return run;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
        run.status = ::pclose(pipe);
        while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
        return run;
    }
    std::vector<RemoteCommandEvent> takeEvents() {
        return main->invokeSyncResult([&] { return std::exchange(events, {}); });
    }
    DBusReply call(const std::string& member, std::vector<DBusValue> args) {
        return connection->callSync({MprisMediaPlayer::busName, MprisMediaPlayer::objectPath,
                                     MprisMediaPlayer::playerInterface, member, std::move(args)});
    }

    testing::PrivateDBus bus;
    std::shared_ptr<DBusConnection> connection;
    std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("main");
    std::shared_ptr<MprisMediaPlayer> player;
    std::vector<RemoteCommandEvent> events;  // main only
};

NowPlayingInfo entry(double rate) {
    return {{NowPlayingKey::title, std::string("Song")},
            {NowPlayingKey::artist, std::string("Band")},
            {NowPlayingKey::albumTitle, std::string("Record")},
            {NowPlayingKey::playbackDuration, 61.0},
            {NowPlayingKey::elapsedPlaybackTime, 1.0},
            {NowPlayingKey::playbackRate, rate},
            {NowPlayingKey::volume, 0.8},
            {NowPlayingKey::artwork, NowPlayingArtwork{"/tmp/art dir/Radio-albumart-1.png", 2, 2}},
            {NowPlayingKey::deviceName, std::string("Pixel")},
            {NowPlayingKey::playerName, std::string("Radio")},
            {NowPlayingKey::deviceId, std::string("d1")}};
}

TEST_F(MprisMediaPlayerTest, PlayerctlReadsTheEntryAndSendsCommands) {
    EXPECT_EQ(playerctl("-l").output.find("orbilane"), std::string::npos);  // nothing playing, no name

    main->invokeSync([&] {
        player->setNowPlayingInfo(entry(1.0));
        player->setEnabled(RemoteCommand::play, true);
        player->setEnabled(RemoteCommand::nextTrack, true);
        player->setEnabled(RemoteCommand::changePlaybackPosition, true);
    });
    EXPECT_EQ(playerctl("-l").output, "orbilane");
    EXPECT_EQ(playerctl("-p orbilane metadata --format "
                        "'{{title}}|{{artist}}|{{album}}|{{mpris:length}}|{{mpris:artUrl}}|"
                        "{{orbilane:deviceName}}|{{orbilane:playerName}}'")
                  .output,
              "Song|Band|Record|61000000|file:///tmp/art%20dir/Radio-albumart-1.png|Pixel|Radio");
    EXPECT_EQ(playerctl("-p orbilane status").output, "Playing");
    // playerctl moves a playing position on by the time since it was read.
    const double position = std::stod(playerctl("-p orbilane position").output);
    EXPECT_GE(position, 1.0);
    EXPECT_LT(position, 30.0);
    EXPECT_EQ(playerctl("-p orbilane volume").output, "0.800000");
    EXPECT_EQ(playerctl("-p orbilane metadata --format '{{mpris:trackid}}'").output, "'" + player->trackId() + "'");

    EXPECT_EQ(playerctl("-p orbilane play-pause").status, 0);
    EXPECT_EQ(playerctl("-p orbilane position 30").status, 0);
    playerctl("-p orbilane next");  // its handler fails
    EXPECT_NE(playerctl("-p orbilane stop").output, "");
    auto seen = takeEvents();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].command, RemoteCommand::togglePlayPause);
    EXPECT_EQ(seen[1].command, RemoteCommand::changePlaybackPosition);
    EXPECT_EQ(seen[1].positionTime, 30.0);
    EXPECT_EQ(seen[2].command, RemoteCommand::nextTrack);

    const std::string firstTrack = player->trackId();
    main->invokeSync([&] {
        auto paused = entry(0.0);
        paused[NowPlayingKey::title] = std::string("Other song");
        paused.erase(NowPlayingKey::artwork);
        player->setNowPlayingInfo(paused);
    });
    EXPECT_EQ(playerctl("-p orbilane status").output, "Paused");
    EXPECT_NE(player->trackId(), firstTrack);
    EXPECT_EQ(playerctl("-p orbilane metadata mpris:artUrl").status != 0 ||
                  playerctl("-p orbilane metadata mpris:artUrl").output.empty(),
              true);

    main->invokeSync([&] { player->setNowPlayingInfo(std::nullopt); });
    EXPECT_EQ(playerctl("-l").output.find("orbilane"), std::string::npos);
}

TEST_F(MprisMediaPlayerTest, CallsAnswerWithErrorsForBadArgumentsAndFailedCommands) {
    main->invokeSync([&] { player->setNowPlayingInfo(entry(1.0)); });
    EXPECT_TRUE(call("Seek", {DBusValue(std::int64_t{5000000})}));
    EXPECT_TRUE(call("Seek", {DBusValue(std::int64_t{-9000000})}));  // below 0: the start
    EXPECT_TRUE(call("Seek", {DBusValue(INT64_MAX)}));
    EXPECT_TRUE(call("SetPosition", {DBusValue(DBusObjectPath{"/stale"}), DBusValue(std::int64_t{1})}));
    EXPECT_TRUE(call("SetPosition", {DBusValue(DBusObjectPath{player->trackId()}), DBusValue(std::int64_t{-1})}));
    auto seen = takeEvents();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].positionTime, 6.0);
    EXPECT_EQ(seen[1].positionTime, 0.0);
    EXPECT_GT(*seen[2].positionTime, 9.2e12);

    for (auto reply : {call("Seek", {DBusValue("soon")}), call("SetPosition", {DBusValue(std::int64_t{1})}),
                       call("Play", {DBusValue(true)})}) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().name, DBusError::invalidArgs);
    }
    auto failed = call("Next", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().name, MprisMediaPlayer::commandFailed);
    EXPECT_EQ(call("Stop", {}).error().name, MprisMediaPlayer::commandFailed);
    EXPECT_TRUE(takeEvents().size() == 1u);

    auto volume = connection->callSync({MprisMediaPlayer::busName, MprisMediaPlayer::objectPath,
                                        "org.freedesktop.DBus.Properties", "Set",
                                        {DBusValue(MprisMediaPlayer::playerInterface), DBusValue("Volume"),
                                         DBusValue::variant(DBusValue(0.1))}});
    EXPECT_FALSE(volume);
}

TEST(MprisMediaPlayerValuesTest, ConversionsSaturate) {
    EXPECT_EQ(MprisMediaPlayer::microseconds(61.0), 61000000);
    EXPECT_EQ(MprisMediaPlayer::microseconds(-1.5), -1500000);
    EXPECT_EQ(MprisMediaPlayer::microseconds(1e300), INT64_MAX);
    EXPECT_EQ(MprisMediaPlayer::microseconds(-1e300), INT64_MIN);
    EXPECT_EQ(MprisMediaPlayer::microseconds(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(MprisMediaPlayer::fileUrl("/a b/%#?.png"), "file:///a%20b/%25%23%3F.png");
}

}  // namespace
}  // namespace orbilane
