#pragma once
// The program's own application against a scripted phone: orbilane-testhost (the App with its
// desktop notification center, presenter and services) on host 0 of a private network, the
// link harness as the phone on host 1 with the capabilities of the services under test, paired
// at set-up, and a fake notification server on a session bus of the test's own, where the test
// plays the user.

#include "FakeNotificationServer.h"
#include "HarnessProcess.h"
#include "Netns.h"
#include "PrivateDBus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

class PhoneTestHostFixture : public ::testing::Test {
protected:
    using Json = nlohmann::json;
    using Notification = FakeNotificationServer::Notification;
    static constexpr std::chrono::seconds patience{30};

    // The phone's capabilities, comma-separated; `label` names the temporary folder.
    PhoneTestHostFixture(std::string label, std::string incoming, std::string outgoing)
        : label_(std::move(label)), incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

    void SetUp() override {
        net_ = NetnsNetwork::create(2);
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<FakeNotificationServer>(
            session_.address(), std::vector<std::string>{"actions", "body", "inline-reply", "persistence"});
        ASSERT_TRUE(server_->ready());
        root_ = std::filesystem::temp_directory_path() / (label_ + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);

        phone_ = start(1, ORBILANE_LINKHARNESS_PATH,
                       {"--home", (root_ / "phone").string(), "--name", "Pixel", "--lan", "--no-mdns", "--auto-accept",
                        "--type", "phone", "--incoming-capabilities", incoming_, "--outgoing-capabilities", outgoing_},
                       "phone");
        ASSERT_TRUE(phone_);
        auto identity = phone_->waitForEvent("identity");
        ASSERT_TRUE(identity);
        phoneId_ = (*identity)["packet"]["body"]["deviceId"];

        host_ = start(0, ORBILANE_TESTHOST_PATH, {"--home", (root_ / "desktop").string(), "--name", "desktop"},
                      "testhost");
        ASSERT_TRUE(host_);
        ASSERT_TRUE(host_->waitForEvent("device", {{"deviceId", phoneId_}, {"reachable", true}},
                                        std::chrono::seconds(60)));
        ASSERT_TRUE(host_->command("pair " + phoneId_));
        ASSERT_TRUE(host_->waitForEvent("device", {{"deviceId", phoneId_}, {"pairingStatus", "Paired"}}, patience));
    }

    void TearDown() override {
        if (HasFailure()) {
            for (auto* process : {phone_.get(), host_.get()}) {
                if (process) std::cerr << process->dump();
            }
        }
        if (host_) host_->command("quit");
        if (phone_) phone_->command("quit");
        for (auto* process : {host_.get(), phone_.get()}) {
            if (process && !process->waitForExit(std::chrono::seconds(10))) ::kill(process->pid(), SIGKILL);
        }
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    std::unique_ptr<HarnessProcess> start(int index, const std::string& program, std::vector<std::string> args,
                                          const std::string& label) {
        std::vector<std::string> argv = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + session_.address(),
                                         "QT_QPA_PLATFORM=offscreen", "ORBILANE_LOG_LEVEL=debug", program};
        argv.insert(argv.end(), args.begin(), args.end());
        argv = net_->host(index).wrap(argv);
        const std::string executable = argv.front();
        argv.erase(argv.begin());
        return HarnessProcess::start(executable, argv, label);
    }

    // The next packet of this type that reached the phone.
    std::optional<Json> packetOnPhone(const std::string& type) {
        auto line = phone_->waitFor(
            [&](const Json& line) {
                return line.value("event", "") == "servicePacket" && line["packet"].value("type", "") == type;
            },
            patience);
        return line ? std::optional<Json>((*line)["packet"]) : std::nullopt;
    }
    void phoneSends(const Json& body, const std::string& type) {
        ASSERT_TRUE(phone_->command("send " + Json{{"type", type}, {"body", body}}.dump()));
    }
    std::optional<Notification> notifyWithBody(const std::string& text) {
        return server_->waitForNotify(
            [&](const Notification& n) { return n.body.find(text) != std::string::npos; }, patience);
    }

    const std::string label_;
    const std::string incoming_;
    const std::string outgoing_;
    std::unique_ptr<NetnsNetwork> net_;
    PrivateDBus session_;
    std::unique_ptr<FakeNotificationServer> server_;
    std::filesystem::path root_;
    std::unique_ptr<HarnessProcess> phone_;
    std::unique_ptr<HarnessProcess> host_;
    std::string phoneId_;
};

}  // namespace orbilane::testing
