// Media control through the program's own application: orbilane-testhost on host 0 of a
// private network with its MPRIS2 player on a session bus of the test's own, the link harness
// as the phone on host 1, and playerctl as the desktop's media controls.

#include "PrivateDBus.h"
#include "TestHostWithPhone.h"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto patience = 30s;
const std::string artUrl = "content://media/art/42.png";

class MediaControlTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.running());
        startPair("media-host", {"--incoming-capabilities", "kdeconnect.mpris.request", "--outgoing-capabilities",
                                 "kdeconnect.mpris"},
                  {"DBUS_SESSION_BUS_ADDRESS=" + session_.address()});
    }

    void startHost() {
        ASSERT_TRUE(pair_->startHost());
        host_ = pair_->host.get();
    }
    void stopHost() {
        pair_->quitHost();
        host_ = nullptr;
    }

    std::optional<Json> requestOnPhone(const std::function<bool(const Json&)>& matches) {
        auto line = phone_->waitFor(
            [&](const Json& line) {
                return line.value("event", "") == "servicePacket" &&
                       line["packet"].value("type", "") == "kdeconnect.mpris.request" && matches(line["packet"]["body"]);
            },
            patience);
        return line ? std::optional<Json>((*line)["packet"]["body"]) : std::nullopt;
    }
    std::size_t artRequestsSoFar() const {
        return phone_
            ->linesMatching([](const Json& line) {
                return line.value("event", "") == "servicePacket" && line["packet"]["body"].contains("albumArtUrl");
            })
            .size();
    }
    void phoneSends(const Json& body) {
        ASSERT_TRUE(phone_->command("send " + Json{{"type", "kdeconnect.mpris"}, {"body", body}}.dump()));
    }

    std::string playerctl(const std::string& arguments) {
        const std::string command =
            "DBUS_SESSION_BUS_ADDRESS='" + session_.address() + "' playerctl -p orbilane " + arguments + " 2>/dev/null";
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
            ::pclose(pipe);
        }
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }
    // Asks again until the answer is what the test waits for, or the patience runs out.
    std::string playerctlUntil(const std::string& arguments, const std::function<bool(const std::string&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::string output = playerctl(arguments);
        while (!done(output) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            output = playerctl(arguments);
        }
        return output;
    }

    // The phone lists its player and reports it playing with art.
    void reportPlaying() {
        ASSERT_TRUE(requestOnPhone([](const Json& body) { return body.contains("requestPlayerList"); }));
        phoneSends({{"playerList", {"Radio"}}});
        auto asked = requestOnPhone([](const Json& body) { return body.contains("requestNowPlaying"); });
        ASSERT_TRUE(asked);
        EXPECT_EQ(*asked, (Json{{"player", "Radio"}, {"requestNowPlaying", true}, {"requestVolume", true}}));
        phoneSends({{"player", "Radio"}, {"isPlaying", true}, {"title", "Song"}, {"artist", "Band"},
                    {"album", "Record"}, {"length", 61000}, {"pos", 1000}, {"canPause", true}, {"canPlay", true},
                    {"canGoNext", true}, {"canGoPrevious", true}, {"volume", 70}, {"albumArtUrl", artUrl}});
    }

    testing::PrivateDBus session_;
};

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MediaControlTestHostTest, PlayerctlShowsAndDrivesThePhonesPlayerWithCachedArt) {
    reportPlaying();
    auto artRequest = requestOnPhone([](const Json& body) { return body.contains("albumArtUrl"); });
    ASSERT_TRUE(artRequest);
    EXPECT_EQ(*artRequest, (Json{{"player", "Radio"}, {"albumArtUrl", artUrl}}));

    QImage art(3, 2, QImage::Format_ARGB32);
    art.fill(Qt::red);
    const fs::path artFile = root_ / "art.png";
    ASSERT_TRUE(art.save(QString::fromStdString(artFile.string()), "PNG"));
    ASSERT_TRUE(phone_->command("send-payload " + artFile.string() + " " +
                                Json{{"type", "kdeconnect.mpris"},
                                     {"body", {{"player", "Radio"}, {"transferringAlbumArt", true},
                                               {"albumArtUrl", artUrl}}}}
                                    .dump()));
    const std::string shownArt =
        playerctlUntil("metadata mpris:artUrl", [](const std::string& out) { return out.starts_with("file://"); });
    ASSERT_TRUE(shownArt.starts_with("file:///")) << shownArt;
    EXPECT_EQ(readFile(shownArt.substr(7)), readFile(artFile));
    EXPECT_EQ(playerctl("metadata --format '{{title}}|{{artist}}|{{album}}|{{mpris:length}}'"),
              "Song|Band|Record|61000000");
    EXPECT_EQ(playerctl("status"), "Playing");

    EXPECT_EQ(playerctl("play-pause"), "");
    auto toggled = requestOnPhone([](const Json& body) { return body.contains("action"); });
    ASSERT_TRUE(toggled);
    EXPECT_EQ(*toggled, (Json{{"player", "Radio"}, {"action", "PlayPause"}}));
    playerctl("next");
    auto next = requestOnPhone([](const Json& body) { return body.contains("action"); });
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (Json{{"player", "Radio"}, {"action", "Next"}}));
    playerctl("position 30");
    auto moved = requestOnPhone([](const Json& body) { return body.contains("SetPosition"); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (Json{{"player", "Radio"}, {"SetPosition", 30000}}));

    phoneSends({{"player", "Radio"}, {"isPlaying", false}, {"albumArtUrl", artUrl}});
    EXPECT_EQ(playerctlUntil("status", [](const std::string& out) { return out == "Paused"; }), "Paused");

    // After a restart the art comes from the cache: the phone is not asked for it.
    stopHost();
    const std::size_t asked = artRequestsSoFar();
    startHost();
    reportPlaying();
    const std::string cachedArt =
        playerctlUntil("metadata mpris:artUrl", [](const std::string& out) { return out.starts_with("file://"); });
    ASSERT_TRUE(cachedArt.starts_with("file:///")) << cachedArt;
    EXPECT_EQ(readFile(cachedArt.substr(7)), readFile(artFile));
    EXPECT_EQ(artRequestsSoFar(), asked);
}

}  // namespace
}  // namespace orbilane
