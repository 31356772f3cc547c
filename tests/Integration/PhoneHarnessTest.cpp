// The link harness in its phone role: it tells its peer it is a phone with the capabilities it
// was given, sends files as packet payloads, and fetches the payloads it receives into files
// whose size and SHA-256 it reports. Both harnesses run in a network namespace of their own,
// so the fixed payload ports are theirs alone.

#include "Core/Devices/ServiceManager.h"
#include "HarnessProcess.h"
#include "Netns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::HarnessProcess;
using testing::Netns;
using Json = nlohmann::json;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `size` pseudo-random bytes, different for each seed.
fs::path writeRandomFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string sendPayload(const fs::path& file, const std::string& type, const std::string& filename) {
    return "send-payload " + file.string() + " " +
           Json{{"type", type}, {"body", {{"filename", filename}}}}.dump();
}

class PhoneHarnessTest : public ::testing::Test {
protected:
    struct Peer {
        std::unique_ptr<HarnessProcess> process;
        Json identity;
        fs::path home;
        std::string deviceId() const { return identity["packet"]["body"]["deviceId"]; }
        std::string address() const { return "127.0.0.1:" + std::to_string(identity["port"].get<int>()); }
        HarnessProcess* operator->() const { return process.get(); }
    };

    void SetUp() override {
        netns_ = Netns::create("phone");
        if (!netns_) GTEST_SKIP() << "network namespaces are not available here";
        const char* base = std::getenv("ORBILANE_HOME");
        std::string pattern = ((base ? fs::path(base) : fs::temp_directory_path()) / "phone-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }

    void TearDown() override {
        for (auto* peer : {&phone_, &desktop_}) {
            if (!peer->process) continue;
            EXPECT_EQ(peer->process->malformedLines(), std::vector<std::string>{}) << peer->process->label();
            if (HasFailure()) std::cerr << peer->process->dump();
        }
        phone_.process.reset();
        desktop_.process.reset();
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    Peer start(const std::string& name, std::vector<std::string> args) {
        Peer peer;
        peer.home = root_ / name;
        std::vector<std::string> argv{ORBILANE_LINKHARNESS_PATH, "--home", peer.home.string(), "--name", name};
        argv.insert(argv.end(), args.begin(), args.end());
        argv = netns_->wrap(argv);
        const std::string program = argv.front();
        argv.erase(argv.begin());
        peer.process = HarnessProcess::start(program, argv, name);
        EXPECT_TRUE(peer.process) << "could not start the harness";
        if (!peer.process) return peer;
        if (auto identity = peer.process->waitForEvent("identity")) peer.identity = *identity;
        EXPECT_TRUE(peer.identity.is_object()) << "no identity line from " << name;
        return peer;
    }

    // The `payload` line the receiver printed for a file it fetched: the size and SHA-256 it
    // reports are those of `sent`, and so are the bytes it saved.
    void expectReceived(Peer& receiver, const Peer& sender, const fs::path& sent, const fs::path& directory) {
        const std::string content = readFile(sent);
        auto packet = receiver->waitForEvent("servicePacket", {{"deviceId", sender.deviceId()}});
        ASSERT_TRUE(packet);
        EXPECT_EQ((*packet)["packet"]["payloadSize"], content.size());
        auto saved = receiver->waitForEvent("payload", {{"deviceId", sender.deviceId()}});
        ASSERT_TRUE(saved);
        EXPECT_EQ((*saved)["id"], (*packet)["packet"]["id"]);
        EXPECT_EQ((*saved)["type"], "kdeconnect.share.request");
        EXPECT_EQ((*saved)["size"], content.size());
        EXPECT_EQ((*saved)["sha256"], StableHashing::sha256(content));
        const fs::path path = (*saved)["path"].get<std::string>();
        EXPECT_EQ(path.parent_path(), directory);
        EXPECT_TRUE(readFile(path) == content) << "the saved file differs from " << sent;
        auto done = sender->waitForEvent("sent", {{"type", "kdeconnect.share.request"}});
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["packetSent"], true);
        EXPECT_EQ((*done)["payloadSent"], true);
    }

    std::unique_ptr<Netns> netns_;
    fs::path root_;
    Peer phone_, desktop_;
};

TEST_F(PhoneHarnessTest, PhoneIsSeenWithItsTypeAndCapabilitiesAndFilesTravelBothWays) {
    phone_ = start("phone", {"--devices", "--listen", "0", "--type", "phone", "--incoming-capabilities",
                             "kdeconnect.share.request,kdeconnect.ping", "--outgoing-capabilities",
                             "kdeconnect.share.request,kdeconnect.battery"});
    ASSERT_TRUE(phone_.identity.is_object());
    const Json& body = phone_.identity["packet"]["body"];
    EXPECT_EQ(body["deviceType"], "phone");
    EXPECT_EQ(body["incomingCapabilities"], Json::array({"kdeconnect.ping", "kdeconnect.share.request"}));
    EXPECT_EQ(body["outgoingCapabilities"], Json::array({"kdeconnect.battery", "kdeconnect.share.request"}));

    const fs::path inbox = root_ / "inbox";
    desktop_ = start("desktop", {"--devices", "--auto-accept", "--type", "laptop", "--incoming-capabilities",
                                 "kdeconnect.share.request", "--outgoing-capabilities", "kdeconnect.share.request",
                                 "--payload-dir", inbox.string(), "--connect", phone_.address(), "--peer-identity",
                                 phone_.identity.dump()});
    ASSERT_TRUE(desktop_.identity.is_object());

    auto seen = desktop_->waitForEvent("device", {{"deviceId", phone_.deviceId()}, {"reachable", true}});
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["deviceType"], "phone");
    EXPECT_EQ((*seen)["incomingCapabilities"], body["incomingCapabilities"]);
    EXPECT_EQ((*seen)["outgoingCapabilities"], body["outgoingCapabilities"]);
    auto seenBack = phone_->waitForEvent("device", {{"deviceId", desktop_.deviceId()}, {"reachable", true}});
    ASSERT_TRUE(seenBack);
    EXPECT_EQ((*seenBack)["deviceType"], "laptop");

    ASSERT_TRUE(phone_->command("request"));
    ASSERT_TRUE(phone_->waitForEvent("device", {{"deviceId", desktop_.deviceId()}, {"pairingStatus", "Paired"}}));
    ASSERT_TRUE(desktop_->waitForEvent("device", {{"deviceId", phone_.deviceId()}, {"pairingStatus", "Paired"}}));

    // Phone to desktop, into the directory it was given.
    const fs::path photo = writeRandomFile(root_ / "photo.jpg", 3 * 1024 * 1024 + 17, 1);
    ASSERT_TRUE(phone_->command(sendPayload(photo, "kdeconnect.share.request", "photo.jpg")));
    expectReceived(desktop_, phone_, photo, inbox);
    if (HasFatalFailure()) return;

    // Desktop to phone, into the default directory under the phone's home.
    const fs::path document = writeRandomFile(root_ / "document.pdf", 1024 * 1024, 2);
    ASSERT_TRUE(desktop_->command(sendPayload(document, "kdeconnect.share.request", "document.pdf")));
    expectReceived(phone_, desktop_, document, phone_.home / "payloads");
}

TEST_F(PhoneHarnessTest, LinkModeShowsThePeerKindAndReportsAPayloadThatCouldNotBeSaved) {
    phone_ = start("phone", {"--listen", "0", "--type", "tablet", "--incoming-capabilities", "kdeconnect.clipboard",
                             "--outgoing-capabilities", ""});
    ASSERT_TRUE(phone_.identity.is_object());
    // The payload directory lies under a regular file: it cannot be made.
    const fs::path blocker = writeRandomFile(root_ / "not-a-directory", 10, 3);
    desktop_ = start("desktop", {"--payload-dir", (blocker / "payloads").string(), "--connect", phone_.address(),
                                 "--peer-identity", phone_.identity.dump()});
    ASSERT_TRUE(desktop_.identity.is_object());

    auto open = desktop_->waitForEvent("state", {{"state", "Open"}});
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)["deviceType"], "tablet");
    EXPECT_EQ((*open)["incomingCapabilities"], Json::array({"kdeconnect.clipboard"}));
    EXPECT_EQ((*open)["outgoingCapabilities"], Json::array());
    ASSERT_TRUE(phone_->waitForEvent("state", {{"state", "Open"}}));

    ASSERT_TRUE(desktop_->command("request"));
    ASSERT_TRUE(phone_->waitForEvent("pairingRequest"));
    ASSERT_TRUE(phone_->command("accept"));
    ASSERT_TRUE(desktop_->waitForEvent("pairingStatus", {{"status", "Paired"}}));

    // A file that is not there is refused before anything is sent.
    ASSERT_TRUE(phone_->command(sendPayload(root_ / "missing", "kdeconnect.share.request", "missing")));
    ASSERT_TRUE(phone_->waitForEvent("error", {{"command", "send-payload"}}));

    const fs::path file = writeRandomFile(root_ / "note.txt", 64 * 1024, 4);
    ASSERT_TRUE(phone_->command(sendPayload(file, "kdeconnect.share.request", "note.txt")));
    auto packet = desktop_->waitForEvent("packet", {{"deviceId", phone_.deviceId()}});
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)["packet"]["payloadSize"], 64 * 1024);
    auto failed = desktop_->waitForEvent("payloadFailed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["id"], (*packet)["packet"]["id"]);
    EXPECT_EQ((*failed)["size"], 0);
    EXPECT_EQ((*failed)["payloadSize"], 64 * 1024);
    EXPECT_TRUE(desktop_->eventsMatching("payload").empty());
    // The sender may well have handed every byte over before the receiver gave up, so only
    // the packet's fate is certain; the refused command sent nothing.
    auto sent = phone_->waitForEvent("sent", {{"type", "kdeconnect.share.request"}});
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["packetSent"], true);
    EXPECT_EQ(phone_->eventsMatching("sent").size(), 1u);
}

}  // namespace
}  // namespace orbilane
