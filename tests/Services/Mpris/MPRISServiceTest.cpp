// The media-control service over fakes: the player list, routing, updates, the entry it
// writes, the commands it sends and the choice of the active player.

#include "MprisTestSupport.h"

#include <cmath>
#include <limits>

namespace orbilane {
namespace {

using testing::MprisServiceFixture;

struct MPRISServiceTest : MprisServiceFixture {};

Json request(const std::string& player) {
    return {{"player", player}, {"requestNowPlaying", true}, {"requestVolume", true}};
}

TEST_F(MPRISServiceTest, APlayerListReplacesTheOldOneKeepingKnownPlayers) {
    auto phone = connect("Pixel");
    EXPECT_EQ(sent(phone), std::vector<Json>{(Json{{"requestPlayerList", true}})});  // set-up asks for it
    receive(phone, {{"playerList", {"B", "C"}}});
    EXPECT_EQ(sent(phone), (std::vector<Json>{request("B"), request("C")}));
    receive(phone, {{"player", "C"}, {"isPlaying", true}, {"title", "Song"}});
    auto b = player(phone, "B");
    auto c = player(phone, "C");
    ASSERT_TRUE(center->nowPlayingInfo());

    receive(phone, {{"playerList", {"A", "B"}}, {"player", "B"}, {"isPlaying", true}});
    EXPECT_EQ(sent(phone), (std::vector<Json>{request("A"), request("B")}));
    const auto& list = service->players().at(phone->id());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->identity(), "A");
    EXPECT_EQ(list[1], b);  // the same object, state and all
    EXPECT_FALSE(b->isPlaying());  // the "player" key of a list packet is not applied
    EXPECT_FALSE(c->isPlaying());
    EXPECT_FALSE(center->nowPlayingInfo());  // C left while the entry showed it

    receive(phone, {{"playerList", Json::array()}});
    EXPECT_TRUE(sent(phone).empty());
    EXPECT_TRUE(service->players().at(phone->id()).empty());
}

TEST_F(MPRISServiceTest, RoutingAndBadInput) {
    auto phone = connect("Pixel");
    receive(phone, {{"playerList", {"A"}}});
    sent(phone);
    auto a = player(phone, "A");
    EXPECT_FALSE(service->handleDataPacket(DataPacket("kdeconnect.mpris.request", {{"player", "A"}}), phone, nullptr));

    struct Case {
        Json body;
        bool applied;
    };
    const std::vector<Case> cases = {
        {{{"unrelated", 1}}, false},
        {{{"playerList", "A"}}, false},
        {{{"player", 5}, {"title", "x"}}, false},
        {{{"player", "A"}, {"transferringAlbumArt", "yes"}, {"title", "x"}}, false},
        {{{"player", "A"}, {"isPlaying", "yes"}, {"title", "x"}}, false},
        {{{"player", "A"}, {"isPlaying", 2}, {"title", "x"}}, false},
        {{{"player", "Unknown"}, {"title", "x"}}, false},
        // Art announced without a payload is an ordinary update.
        {{{"player", "A"}, {"transferringAlbumArt", true}, {"albumArtUrl", "u"}, {"title", "x"}}, true},
        {{{"player", "A"}, {"transferringAlbumArt", true}, {"title", "x"}}, true},
    };
    for (const auto& c : cases) {
        receive(phone, {{"playerList", {"A"}}});
        receive(phone, {{"player", "A"}, {"title", "before"}});
        sent(phone);
        receive(phone, c.body);
        EXPECT_EQ(a->state().title, c.applied ? "x" : "before") << c.body;
        EXPECT_EQ(service->players().at(phone->id()).size(), 1u);
    }
    // Another device's unknown player is ignored, and asks for nothing.
    auto tablet = connect("Tab");
    sent(tablet);
    receive(tablet, {{"player", "A"}, {"title", "x"}});
    EXPECT_TRUE(sent(tablet).empty());
}

TEST_F(MPRISServiceTest, UpdatesFallBackToStoredValuesAndMakeOnePlayerPlay) {
    auto phone = connect("Pixel");
    auto tablet = connect("Tab");
    receive(phone, {{"playerList", {"A", "B"}}});
    receive(tablet, {{"playerList", {"A"}}});
    receive(phone, {{"player", "A"}, {"isPlaying", 1}, {"title", "One"}, {"artist", "Band"}, {"length", 61999},
                    {"pos", 1999}, {"canGoNext", true}});
    auto a = player(phone, "A");
    EXPECT_TRUE(a->isPlaying());
    EXPECT_EQ(service->lastActivePlayer(), a);
    receive(phone, {{"player", "A"}, {"volume", 80}});
    EXPECT_EQ(a->state().title, "One");
    EXPECT_EQ(a->state().volume, 80);
    EXPECT_TRUE(a->state().canGoNext);

    // The same name on another device is another player; its playing report stops ours.
    receive(tablet, {{"player", "A"}, {"isPlaying", true}, {"title", "Two"}});
    auto other = player(tablet, "A");
    EXPECT_EQ(a->state().title, "One");
    EXPECT_FALSE(a->isPlaying());
    EXPECT_TRUE(other->isPlaying());
    EXPECT_EQ(service->lastActivePlayer(), other);
    // The entry shows the player now playing, not the one just stopped.
    EXPECT_EQ(center->text(NowPlayingKey::title), "Two");
    EXPECT_EQ(center->text(NowPlayingKey::deviceName), "Tab");
    EXPECT_EQ(center->number(NowPlayingKey::playbackRate), 1.0);

    // An update without "isPlaying" for a player still playing keeps it last active and stops
    // any other.
    auto b = player(phone, "B");
    b->setIsPlayingQuietly(true);
    receive(tablet, {{"player", "A"}, {"pos", 5}});
    EXPECT_EQ(service->lastActivePlayer(), other);
    EXPECT_FALSE(b->isPlaying());
    EXPECT_TRUE(other->isPlaying());
}

TEST_F(MPRISServiceTest, TheEntryOnlyEmptiesForThePlayerItShows) {
    auto phone = connect("Pixel");
    auto tablet = connect("Tab");
    receive(phone, {{"playerList", {"A", "B"}}});
    receive(tablet, {{"playerList", {"T"}}});
    receive(tablet, {{"player", "T"}, {"isPlaying", true}, {"title", "Tablet song"}});
    receive(phone, {{"player", "A"}, {"title", "Paused song"}});  // writes the entry: A is shown
    receive(tablet, {{"player", "T"}, {"isPlaying", false}});
    EXPECT_EQ(center->text(NowPlayingKey::playerName), "T");

    // B leaves, then the phone goes: neither showed, the entry stays.
    receive(phone, {{"playerList", {"A"}}});
    EXPECT_EQ(center->text(NowPlayingKey::title), "Tablet song");
    service->cleanup(phone);
    EXPECT_EQ(center->text(NowPlayingKey::title), "Tablet song");
    EXPECT_FALSE(service->players().count(phone->id()));
    // The shown player leaving empties it.
    service->cleanup(tablet);
    EXPECT_FALSE(center->nowPlayingInfo());
    service->cleanup(tablet);
}

TEST_F(MPRISServiceTest, EntryArithmeticAndWhenItIsRewritten) {
    auto phone = connect("Pixel");
    receive(phone, {{"playerList", {"A"}}});
    struct Case {
        std::int64_t length, position;
        std::optional<double> duration, elapsed;
    };
    for (const auto& c : {Case{61999, 1999, 61.0, 1.0}, Case{1, 1999, 0.0, 1.0}, Case{0, 5000, {}, {}},
                          Case{-4, 5000, {}, {}}, Case{120000, -1500, 120.0, -1.0},
                          Case{INT64_MAX, INT64_MIN, double(INT64_MAX / 1000), double(INT64_MIN / 1000)}}) {
        receive(phone, {{"player", "A"}, {"length", c.length}, {"pos", c.position}, {"title", std::to_string(c.length)}});
        EXPECT_EQ(center->number(NowPlayingKey::playbackDuration), c.duration) << c.length;
        EXPECT_EQ(center->number(NowPlayingKey::elapsedPlaybackTime), c.elapsed) << c.length;
    }
    receive(phone, {{"player", "A"}, {"title", ""}, {"artist", "X"}, {"album", "New"}, {"length", 100000}, {"pos", 10000}});
    EXPECT_FALSE(center->text(NowPlayingKey::title));
    EXPECT_EQ(center->text(NowPlayingKey::artist), "X");
    EXPECT_EQ(center->number(NowPlayingKey::volume), 0.5);

    struct Step {
        Json body;
        std::size_t writes;
    };
    for (const auto& s : {Step{{{"pos", 12000}}, 0}, Step{{{"pos", 14001}}, 1}, Step{{{"pos", 12001}}, 0},
                          Step{{{"pos", 10000}}, 1}, Step{{{"volume", 10}, {"canPlay", true}}, 0},
                          Step{{{"isPlaying", true}, {"pos", 10000}}, 2}, Step{{{"album", "Other"}}, 1}}) {
        auto body = s.body;
        body["player"] = "A";
        body["title"] = "";
        body["artist"] = "X";
        body["length"] = 100000;
        if (!body.contains("album")) body["album"] = "New";
        if (!body.contains("pos")) body["pos"] = 10000;
        center->writes.clear();
        receive(phone, body);
        EXPECT_EQ(center->writes.size(), s.writes) << s.body;
    }
}

TEST_F(MPRISServiceTest, CommandsGoToTheActivePlayer) {
    for (auto which : {RemoteCommand::pause, RemoteCommand::play, RemoteCommand::togglePlayPause,
                       RemoteCommand::nextTrack, RemoteCommand::previousTrack, RemoteCommand::stop}) {
        EXPECT_EQ(command(which), RemoteCommandStatus::commandFailed);  // no players
    }
    EXPECT_EQ(command(RemoteCommand::changePlaybackPosition, 3.0), RemoteCommandStatus::commandFailed);
    auto phone = connect("Pixel");
    receive(phone, {{"playerList", {"A"}}});
    receive(phone, {{"player", "A"}, {"canPlay", false}, {"canGoNext", false}, {"canGoPrevious", true}, {"length", 1}});
    sent(phone);
    EXPECT_EQ(command(RemoteCommand::nextTrack), RemoteCommandStatus::commandFailed);
    EXPECT_TRUE(sent(phone).empty());
    EXPECT_EQ(command(RemoteCommand::play), RemoteCommandStatus::success);
    EXPECT_EQ(command(RemoteCommand::previousTrack), RemoteCommandStatus::success);
    EXPECT_EQ(command(RemoteCommand::togglePlayPause), RemoteCommandStatus::success);
    EXPECT_EQ(command(RemoteCommand::pause), RemoteCommandStatus::success);
    EXPECT_EQ(command(RemoteCommand::stop), RemoteCommandStatus::commandFailed);
    EXPECT_EQ(sent(phone), (std::vector<Json>{{{"player", "A"}, {"action", "Play"}},
                                              {{"player", "A"}, {"action", "Previous"}},
                                              {{"player", "A"}, {"action", "PlayPause"}},
                                              {{"player", "A"}, {"action", "Pause"}}}));

    struct Seek {
        std::optional<double> seconds;
        std::optional<std::int64_t> sent;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& s : {Seek{12.9, 12000}, Seek{0.4, 0}, Seek{83.9, 83000}, Seek{-0.4, 0},
                          Seek{9223372036854775.0, std::nullopt}, Seek{9.2e15, 9200000000000000000LL},
                          Seek{nan, std::nullopt}, Seek{inf, std::nullopt}, Seek{-inf, std::nullopt},
                          Seek{1e300, std::nullopt}, Seek{std::nullopt, std::nullopt}}) {
        const auto status = command(RemoteCommand::changePlaybackPosition, s.seconds);
        EXPECT_EQ(status, s.sent ? RemoteCommandStatus::success : RemoteCommandStatus::commandFailed)
            << s.seconds.value_or(-1);
        auto bodies = sent(phone);
        if (s.sent) {
            EXPECT_EQ(bodies, (std::vector<Json>{{{"player", "A"}, {"SetPosition", *s.sent}}}));
        } else {
            EXPECT_TRUE(bodies.empty());
        }
    }

    // Handlers outlive their service and then fail.
    auto lone = std::make_shared<RemoteCommandCenter>();
    MPRISService::Environment environment;
    environment.nowPlaying = center;
    environment.commands = lone;
    environment.files = service->files();
    environment.maintenanceQueue = queue;
    MPRISService::create(std::move(environment));
    queue->runPending();
    EXPECT_EQ(lone->handlerCount(RemoteCommand::play), 1u);
    EXPECT_EQ(lone->handlerCount(RemoteCommand::stop), 0u);
    EXPECT_EQ(lone->perform({RemoteCommand::play, std::nullopt}), RemoteCommandStatus::commandFailed);
    EXPECT_EQ(lone->perform({RemoteCommand::changePlaybackPosition, 1.0}), RemoteCommandStatus::commandFailed);
}

TEST_F(MPRISServiceTest, EnabledFlagsFollowTheLastUpdate) {
    auto phone = connect("Pixel");
    receive(phone, {{"playerList", {"A", "B"}}});
    receive(phone, {{"player", "A"}, {"canPause", true}, {"canGoNext", true}, {"length", 5000}});
    EXPECT_TRUE(commands->isEnabled(RemoteCommand::pause));
    EXPECT_FALSE(commands->isEnabled(RemoteCommand::play));
    EXPECT_TRUE(commands->isEnabled(RemoteCommand::togglePlayPause));
    EXPECT_TRUE(commands->isEnabled(RemoteCommand::nextTrack));
    EXPECT_FALSE(commands->isEnabled(RemoteCommand::previousTrack));
    EXPECT_TRUE(commands->isEnabled(RemoteCommand::changePlaybackPosition));
    receive(phone, {{"player", "B"}, {"canPlay", true}, {"canGoPrevious", true}});
    EXPECT_FALSE(commands->isEnabled(RemoteCommand::pause));
    EXPECT_TRUE(commands->isEnabled(RemoteCommand::togglePlayPause));
    EXPECT_FALSE(commands->isEnabled(RemoteCommand::nextTrack));
    EXPECT_TRUE(commands->isEnabled(RemoteCommand::previousTrack));
    EXPECT_FALSE(commands->isEnabled(RemoteCommand::changePlaybackPosition));
    EXPECT_FALSE(commands->isEnabled(RemoteCommand::stop));
}

TEST_F(MPRISServiceTest, TheActivePlayerIsTheLastPlayingWhileListed) {
    EXPECT_FALSE(service->findActivePlayer());
    auto phone = connect("Pixel");
    receive(phone, {{"playerList", {"A", "B", "C"}}});
    auto a = player(phone, "A");
    auto b = player(phone, "B");
    EXPECT_EQ(service->findActivePlayer(), a);  // none playing: the first, not remembered
    EXPECT_FALSE(service->lastActivePlayer());

    receive(phone, {{"player", "B"}, {"isPlaying", true}});
    receive(phone, {{"player", "B"}, {"isPlaying", false}});
    EXPECT_EQ(service->findActivePlayer(), b);  // paused, still the choice

    receive(phone, {{"player", "C"}, {"isPlaying", true}});
    receive(phone, {{"player", "C"}, {"isPlaying", false}});
    receive(phone, {{"player", "A"}, {"isPlaying", true}});
    receive(phone, {{"playerList", {"B", "C"}}});  // A leaves while last active
    receive(phone, {{"player", "C"}, {"isPlaying", true}});
    EXPECT_EQ(service->lastActivePlayer(), player(phone, "C"));
    receive(phone, {{"playerList", {"B"}}});
    EXPECT_EQ(service->lastActivePlayer()->identity(), "C");  // kept until a command looks
    EXPECT_EQ(service->findActivePlayer(), b);                // none playing: the first, unremembered
    EXPECT_FALSE(service->lastActivePlayer());
    // A playing player found by the scan is remembered.
    b->setIsPlayingQuietly(true);
    EXPECT_EQ(service->findActivePlayer(), b);
    EXPECT_EQ(service->lastActivePlayer(), b);
}

TEST_F(MPRISServiceTest, ActionsAndSetUp) {
    auto phone = connect("Pixel");
    sent(phone);
    auto actions = service->actions(phone);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].title, "Request Media Players");
    EXPECT_EQ(actions[0].description, "Request available media players from the remote device");
    EXPECT_EQ(actions[0].group, "setup");
    service->performAction(1, phone);
    EXPECT_TRUE(sent(phone).empty());
    actions[0].perform();
    EXPECT_EQ(sent(phone), std::vector<Json>{(Json{{"requestPlayerList", true}})});
    auto stranger = connect("Stranger", false);
    EXPECT_TRUE(service->actions(stranger).empty());
    service->performAction(0, stranger);
    EXPECT_EQ(service->id(), "org.zentrovia.services.mpris");
    EXPECT_EQ(MPRISService::getHashForAlbumArt("u"), StableHashing::sha256("u"));
}

}  // namespace
}  // namespace orbilane
