// Two orbilane-linkharness processes, each with its own configuration directory, linked over
// loopback: identity exchange, TLS, pairing by verification code, packets, and what the key
// store remembers across restarts.

#include "HarnessProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::HarnessProcess;
using Json = nlohmann::json;

const Json open = {{"state", "Open"}};
const Json closed = {{"state", "Closed"}};

class LinkHarnessTest : public ::testing::Test {
protected:
    // A running harness and what it said about itself at start.
    struct Peer {
        std::unique_ptr<HarnessProcess> process;
        Json identity;  // the "identity" event line
        std::string deviceId() const { return identity["packet"]["body"]["deviceId"]; }
        std::uint16_t port() const { return identity["port"].get<std::uint16_t>(); }
        HarnessProcess* operator->() const { return process.get(); }
    };

    fs::path homeA = makeHome("a");
    fs::path homeB = makeHome("b");
    Peer a, b;
    std::vector<std::unique_ptr<HarnessProcess>> retired;

    void TearDown() override {
        std::vector<HarnessProcess*> all;
        for (const auto& process : retired) all.push_back(process.get());
        for (auto* peer : {&a, &b}) {
            if (peer->process) all.push_back(peer->process.get());
        }
        for (auto* process : all) {
            EXPECT_EQ(process->malformedLines(), std::vector<std::string>{}) << process->label();
            // Sanitizer builds report in the child's stderr only.
            const std::string errors = process->stderrText();
            EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << process->label();
            EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << process->label();
        }
        if (HasFailure()) {
            for (auto* process : all) std::cerr << process->dump();
        }
    }

    static fs::path makeHome(const std::string& name) {
        // Under the test process's own ORBILANE_HOME, which the test main removes afterwards.
        const char* root = std::getenv("ORBILANE_HOME");
        fs::path base = root ? fs::path(root) : fs::temp_directory_path();
        std::string pattern = (base / ("harness-" + name + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return {};
        return pattern;
    }

    Peer startPeer(const fs::path& home, const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> all{"--home", home.string(), "--name", name};
        all.insert(all.end(), args.begin(), args.end());
        Peer peer;
        peer.process = HarnessProcess::start(ORBILANE_LINKHARNESS_PATH, all, name);
        EXPECT_TRUE(peer.process) << "cannot start " << ORBILANE_LINKHARNESS_PATH;
        if (!peer.process) return peer;
        auto identity = peer.process->waitForEvent("identity");
        EXPECT_TRUE(identity) << "no identity line from " << name;
        if (identity) peer.identity = *identity;
        return peer;
    }

    Peer startListening(const fs::path& home, const std::string& name) {
        return startPeer(home, name, {"--listen", "0"});
    }

    Peer startConnecting(const fs::path& home, const std::string& name, const Peer& to) {
        return startPeer(home, name,
                         {"--connect", "127.0.0.1:" + std::to_string(to.port()), "--peer-identity",
                          to.identity["packet"].dump()});
    }

    // A listens, B connects with A's printed identity; both links Open. Returns the two Open lines.
    std::pair<Json, Json> linkBoth() {
        a = startListening(homeA, "alpha");
        if (!a.process || a.identity.is_null()) return {};
        b = startConnecting(homeB, "beta", a);
        if (!b.process || b.identity.is_null()) return {};
        auto openA = a->waitForEvent("state", open);
        auto openB = b->waitForEvent("state", open);
        return {openA.value_or(Json()), openB.value_or(Json())};
    }

    // `requester` asks, `accepter` accepts; both report Paired with the code both showed.
    void pair(Peer& requester, Peer& accepter) {
        ASSERT_TRUE(requester->command("request"));
        auto requested = requester->waitForEvent("pairingStatus", {{"status", "Requested"}});
        ASSERT_TRUE(requested);
        auto request = accepter->waitForEvent("pairingRequest");
        ASSERT_TRUE(request);
        ASSERT_TRUE((*request)["verificationCode"].is_string());
        EXPECT_EQ((*request)["verificationCode"], (*requested)["verificationCode"]);
        EXPECT_EQ((*request)["deviceId"], requester.deviceId());

        ASSERT_TRUE(accepter->command("accept"));
        ASSERT_TRUE(accepter->waitForEvent("pairingStatus", {{"status", "Paired"}}));
        ASSERT_TRUE(requester->waitForEvent("pairingStatus", {{"status", "Paired"}}));
    }

    // Ends a harness through its "quit" command and keeps its output for a failure dump.
    void quit(Peer& peer) {
        ASSERT_TRUE(peer->command("quit"));
        EXPECT_EQ(peer->waitForExit(), 0);
        retired.push_back(std::move(peer.process));
    }

    static std::string ping(const std::string& message) {
        return "send " + Json{{"type", "kdeconnect.ping"}, {"body", {{"message", message}}}}.dump();
    }
};

TEST_F(LinkHarnessTest, LinksOpenWithEachOthersIdentityAndAgreeOnTheCode) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());

    EXPECT_EQ(openA["deviceId"], b.deviceId());
    EXPECT_EQ(openA["deviceName"], "beta");
    EXPECT_EQ(openB["deviceId"], a.deviceId());
    EXPECT_EQ(openB["deviceName"], "alpha");
    EXPECT_EQ(openA["protocolVersion"], 8);
    EXPECT_EQ(openB["protocolVersion"], 8);
    EXPECT_EQ(openB["peerAddress"], "127.0.0.1:" + std::to_string(a.port()));
    EXPECT_EQ(openA["pairingStatus"], "Unpaired");
    EXPECT_EQ(openB["pairingStatus"], "Unpaired");
    // Both sides derive the code from the same two certificates.
    ASSERT_TRUE(openA["verificationCode"].is_string());
    EXPECT_EQ(openA["verificationCode"], openB["verificationCode"]);
    EXPECT_TRUE(b.identity["port"].is_null());
    EXPECT_EQ(a.identity["packet"]["body"]["tcpPort"], a.port());
}

TEST_F(LinkHarnessTest, PairingAcceptedThenPacketsFlowBothWays) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    // The connecting side (TLS server) asks.
    pair(b, a);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(a->command(ping("from alpha")));
    auto sent = a->waitForEvent("sent", {{"type", "kdeconnect.ping"}});
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["packetSent"], true);
    EXPECT_EQ((*sent)["payloadSent"], false);
    auto received = b->waitForEvent("packet");
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["deviceId"], a.deviceId());
    EXPECT_EQ((*received)["packet"]["type"], "kdeconnect.ping");
    EXPECT_EQ((*received)["packet"]["body"]["message"], "from alpha");
    EXPECT_EQ((*received)["packet"]["id"], (*sent)["id"]);

    ASSERT_TRUE(b->command(ping("from beta")));
    auto back = a->waitForEvent("packet");
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["packet"]["body"]["message"], "from beta");
    ASSERT_TRUE(b->waitForEvent("sent", {{"packetSent", true}}));
}

TEST_F(LinkHarnessTest, PairingSurvivesRestartOfEitherSide) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    // The listening side (TLS client) asks this time.
    pair(a, b);
    if (HasFatalFailure()) return;

    // B restarts from its directory: both links come up Paired without asking again, so each
    // side kept the other's certificate.
    quit(b);
    ASSERT_TRUE(a->waitForEvent("state", {{"state", "Closed"}, {"opened", true}, {"deviceId", b.deviceId()}}));
    const std::string idB = b.deviceId();
    b = startConnecting(homeB, "beta", a);
    ASSERT_TRUE(b.process);
    EXPECT_EQ(b.deviceId(), idB);
    auto reopenedB = b->waitForEvent("state", open);
    auto reopenedA = a->waitForEvent("state", open);
    ASSERT_TRUE(reopenedA && reopenedB);
    EXPECT_EQ((*reopenedB)["pairingStatus"], "Paired");
    EXPECT_EQ((*reopenedA)["pairingStatus"], "Paired");
    EXPECT_EQ((*reopenedA)["deviceId"], idB);

    // A restarts too (new port); B dials it with the "connect" command.
    quit(a);
    ASSERT_TRUE(b->waitForEvent("state", {{"state", "Closed"}, {"opened", true}}));
    a = startListening(homeA, "alpha");
    ASSERT_TRUE(a.process);
    ASSERT_TRUE(b->command("connect 127.0.0.1:" + std::to_string(a.port()) + " " + a.identity.dump()));
    auto againA = a->waitForEvent("state", open);
    auto againB = b->waitForEvent("state", open);
    ASSERT_TRUE(againA && againB);
    EXPECT_EQ((*againA)["pairingStatus"], "Paired");
    EXPECT_EQ((*againB)["pairingStatus"], "Paired");

    ASSERT_TRUE(a->command(ping("still paired")));
    auto received = b->waitForEvent("packet");
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["packet"]["body"]["message"], "still paired");
}

TEST_F(LinkHarnessTest, DeclinedRequestReachesTheRequester) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    ASSERT_TRUE(b->command("request"));
    auto requested = b->waitForEvent("pairingStatus", {{"status", "Requested"}});
    ASSERT_TRUE(requested);
    auto request = a->waitForEvent("pairingRequest");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["verificationCode"], (*requested)["verificationCode"]);

    ASSERT_TRUE(a->command("decline"));
    auto declined = a->waitForEvent("pairingStatus");
    ASSERT_TRUE(declined);
    EXPECT_EQ((*declined)["status"], "Unpaired");
    EXPECT_TRUE((*declined)["verificationCode"].is_null());
    auto failed = b->waitForEvent("pairingFailed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["error"], "declinedByPeer");
    EXPECT_EQ((*failed)["deviceId"], a.deviceId());
    auto status = b->waitForEvent("pairingStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["status"], "Unpaired");
    EXPECT_TRUE(a->eventsMatching("pairingStatus", {{"status", "Paired"}}).empty());
    EXPECT_TRUE(b->eventsMatching("pairingStatus", {{"status", "Paired"}}).empty());

    // Nothing was stored: the link still treats B as a stranger.
    ASSERT_TRUE(b->command(ping("after decline")));
    ASSERT_TRUE(b->waitForEvent("pairingStatus", {{"status", "Unpaired"}}));
    EXPECT_TRUE(a->eventsMatching("packet").empty());
}

TEST_F(LinkHarnessTest, PacketFromUnpairedPeerIsDroppedAndAnsweredWithUnpair) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    ASSERT_TRUE(b->command(ping("stranger")));
    auto sent = b->waitForEvent("sent");
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["packetSent"], true);
    // A's {"pair": false} answer reaches B's link as a fall to Unpaired.
    auto answer = b->waitForEvent("pairingStatus");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], "Unpaired");
    EXPECT_EQ((*answer)["deviceId"], a.deviceId());
    // A answered only after it had dropped the packet, so its output is final here.
    EXPECT_TRUE(a->eventsMatching("packet").empty());
    EXPECT_TRUE(b->eventsMatching("pairingFailed").empty());
    // The links stay up.
    EXPECT_TRUE(a->eventsMatching("state", closed).empty());
    EXPECT_TRUE(b->eventsMatching("state", closed).empty());
}

TEST_F(LinkHarnessTest, UnpairForgetsThePeerOnBothSides) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    pair(b, a);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(a->command("unpair"));
    ASSERT_TRUE(a->waitForEvent("pairingStatus", {{"status", "Unpaired"}}));
    ASSERT_TRUE(b->waitForEvent("pairingStatus", {{"status", "Unpaired"}}));
    EXPECT_TRUE(b->eventsMatching("pairingFailed").empty());

    ASSERT_TRUE(b->command(ping("after unpair")));
    ASSERT_TRUE(b->waitForEvent("pairingStatus", {{"status", "Unpaired"}}));
    EXPECT_TRUE(a->eventsMatching("packet").empty());

    // The stored certificates are gone: a new link starts Unpaired on both sides.
    quit(b);
    b = startConnecting(homeB, "beta", a);
    ASSERT_TRUE(b.process);
    auto reopenedB = b->waitForEvent("state", open);
    auto reopenedA = a->waitForEvent("state", open);
    ASSERT_TRUE(reopenedA && reopenedB);
    EXPECT_EQ((*reopenedA)["pairingStatus"], "Unpaired");
    EXPECT_EQ((*reopenedB)["pairingStatus"], "Unpaired");
}

TEST_F(LinkHarnessTest, PairedPeerWithNewCertificateIsRefusedBeforeOpen) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    pair(b, a);
    if (HasFatalFailure()) return;
    const std::string idB = b.deviceId();

    // B loses its key store: same device id, new key pair and certificate.
    quit(b);
    ASSERT_TRUE(a->waitForEvent("state", {{"state", "Closed"}, {"opened", true}}));
    std::error_code ec;
    ASSERT_GT(fs::remove_all(homeB / "data" / "keychain", ec), 0u) << ec.message();
    const auto opensBefore = a->eventsMatching("state", open).size();

    b = startConnecting(homeB, "beta", a);
    ASSERT_TRUE(b.process);
    EXPECT_EQ(b.deviceId(), idB);

    EXPECT_TRUE(a->waitForStderr("Post-handshake certificate validation failed - closing connection"));
    auto refused = a->waitForEvent("state", {{"state", "Closed"}, {"opened", false}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["deviceId"], idB);
    auto droppedB = b->waitForEvent("state", {{"state", "Closed"}, {"opened", false}});
    ASSERT_TRUE(droppedB);
    EXPECT_EQ(a->eventsMatching("state", open).size(), opensBefore);
    EXPECT_TRUE(b->eventsMatching("state", open).empty());
    EXPECT_TRUE(a->eventsMatching("packet").empty());
}

TEST_F(LinkHarnessTest, PairedListenerWithNewCertificateIsRefusedByTheConnectingSide) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    pair(a, b);
    if (HasFatalFailure()) return;
    const std::string idA = a.deviceId();

    // This time the listening side (TLS client) loses its key store.
    quit(a);
    ASSERT_TRUE(b->waitForEvent("state", {{"state", "Closed"}, {"opened", true}}));
    std::error_code ec;
    ASSERT_GT(fs::remove_all(homeA / "data" / "keychain", ec), 0u) << ec.message();
    a = startListening(homeA, "alpha");
    ASSERT_TRUE(a.process);
    EXPECT_EQ(a.deviceId(), idA);
    const auto opensBefore = b->eventsMatching("state", open).size();
    ASSERT_TRUE(b->command("connect 127.0.0.1:" + std::to_string(a.port()) + " " + a.identity.dump()));

    EXPECT_TRUE(b->waitForStderr("Post-handshake certificate validation failed - closing connection"));
    auto refused = b->waitForEvent("state", {{"state", "Closed"}, {"opened", false}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["deviceId"], idA);
    ASSERT_TRUE(a->waitForEvent("state", {{"state", "Closed"}, {"opened", false}}));
    EXPECT_EQ(b->eventsMatching("state", open).size(), opensBefore);
    EXPECT_TRUE(a->eventsMatching("state", open).empty());
}

TEST_F(LinkHarnessTest, CrossingRequestsPairBothSides) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    // Both ask without waiting for the other: each request doubles as the answer to the other.
    ASSERT_TRUE(a->command("request"));
    ASSERT_TRUE(b->command("request"));
    ASSERT_TRUE(a->waitForEvent("pairingStatus", {{"status", "Paired"}}));
    ASSERT_TRUE(b->waitForEvent("pairingStatus", {{"status", "Paired"}}));
    EXPECT_TRUE(a->eventsMatching("pairingFailed").empty());
    EXPECT_TRUE(b->eventsMatching("pairingFailed").empty());

    ASSERT_TRUE(b->command(ping("crossed")));
    auto received = a->waitForEvent("packet");
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["packet"]["body"]["message"], "crossed");
}

TEST_F(LinkHarnessTest, CloseAfterWritingDeliversEverythingQueuedFirst) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    pair(b, a);
    if (HasFatalFailure()) return;

    constexpr int count = 200;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(a->command(ping(std::to_string(i))));
    ASSERT_TRUE(a->command("close-after-writing"));

    for (int i = 0; i < count; ++i) {
        auto received = b->waitForEvent("packet");
        ASSERT_TRUE(received) << "packet " << i;
        EXPECT_EQ((*received)["packet"]["body"]["message"], std::to_string(i));
    }
    ASSERT_TRUE(b->waitForEvent("state", {{"state", "Closed"}, {"opened", true}}));
    ASSERT_TRUE(a->waitForEvent("state", {{"state", "Closed"}, {"opened", true}}));
    const auto sent = a->eventsMatching("sent");
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(count));
    for (const auto& line : sent) EXPECT_EQ(line["packetSent"], true);
}

TEST_F(LinkHarnessTest, CloseEndsTheLinkOnBothSidesAndLaterCommandsReportNoLink) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    ASSERT_TRUE(b->command("close"));
    auto closedB = b->waitForEvent("state", closed);
    auto closedA = a->waitForEvent("state", closed);
    ASSERT_TRUE(closedA && closedB);
    EXPECT_EQ((*closedA)["opened"], true);
    EXPECT_EQ((*closedB)["opened"], true);
    EXPECT_EQ((*closedA)["deviceId"], b.deviceId());

    ASSERT_TRUE(b->command("request"));
    auto error = b->waitForEvent("error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["command"], "request");
    EXPECT_EQ((*error)["message"], "no open link");

    ASSERT_TRUE(b->command("frobnicate"));
    auto unknown = b->waitForEvent("error", {{"command", "frobnicate"}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["message"], "unknown command");
}

TEST_F(LinkHarnessTest, MalformedSendIsRejectedWithoutTouchingTheLink) {
    auto [openA, openB] = linkBoth();
    ASSERT_FALSE(openA.is_null());
    ASSERT_FALSE(openB.is_null());
    ASSERT_TRUE(a->command("send not json"));
    ASSERT_TRUE(a->waitForEvent("error", {{"command", "send"}}));
    ASSERT_TRUE(a->command(R"(send {"body":{}})"));
    ASSERT_TRUE(a->waitForEvent("error", {{"command", "send"}}));
    ASSERT_TRUE(a->command(R"(send {"type":"kdeconnect.ping","body":[1]})"));
    ASSERT_TRUE(a->waitForEvent("error", {{"command", "send"}}));
    EXPECT_TRUE(a->eventsMatching("sent").empty());
    EXPECT_TRUE(a->eventsMatching("state", closed).empty());
}

TEST_F(LinkHarnessTest, EndOfInputQuitsTheHarness) {
    a = startListening(homeA, "alpha");
    ASSERT_TRUE(a.process);
    a->closeInput();
    EXPECT_EQ(a->waitForExit(), 0);
}

}  // namespace
}  // namespace orbilane
