#pragma once
// The end-to-end set-up of a device service's test: orbilane-testhost (the program's App) on host 0
// of a private network and the link harness as the phone on host 1, paired. Each test names the
// phone's flags (its capabilities) and the environment both programs get. Integration tests only:
// it needs ORBILANE_LINKHARNESS_PATH and ORBILANE_TESTHOST_PATH.

#include "HarnessProcess.h"
#include "Netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace orbilane::testing {

class TestHostWithPhone {
public:
    static constexpr std::chrono::seconds patience{30};

    // Null when network namespaces are not available here (the test should skip). Failures are
    // reported to the running test; check HasFatalFailure() afterwards.
    static std::unique_ptr<TestHostWithPhone> start(const std::string& label, std::vector<std::string> phoneFlags,
                                                    std::vector<std::string> environment = {}) {
        auto net = NetnsNetwork::create(2);
        if (!net) return nullptr;
        std::unique_ptr<TestHostWithPhone> pair(new TestHostWithPhone(std::move(net), std::move(environment)));
        pair->root = std::filesystem::temp_directory_path() / ("orbilane-" + label + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(pair->root);
        std::filesystem::create_directories(pair->root);

        std::vector<std::string> phoneArgs = {"--home", (pair->root / "phone").string(), "--name", "Pixel", "--lan",
                                              "--no-mdns", "--auto-accept", "--type", "phone"};
        phoneArgs.insert(phoneArgs.end(), phoneFlags.begin(), phoneFlags.end());
        pair->phone = pair->run(1, ORBILANE_LINKHARNESS_PATH, phoneArgs, "phone");
        EXPECT_TRUE(pair->phone);
        if (!pair->phone) return pair;
        auto identity = pair->phone->waitForEvent("identity");
        EXPECT_TRUE(identity);
        if (!identity) return pair;
        pair->phoneId = (*identity)["packet"]["body"]["deviceId"];

        pair->host = pair->run(0, ORBILANE_TESTHOST_PATH,
                               {"--home", (pair->root / "desktop").string(), "--name", "desktop"}, "testhost");
        EXPECT_TRUE(pair->host);
        if (!pair->host) return pair;
        EXPECT_TRUE(pair->host->waitForEvent("device", {{"deviceId", pair->phoneId}, {"reachable", true}},
                                             std::chrono::seconds(60)));
        EXPECT_TRUE(pair->host->command("pair " + pair->phoneId));
        EXPECT_TRUE(
            pair->host->waitForEvent("device", {{"deviceId", pair->phoneId}, {"pairingStatus", "Paired"}}, patience));
        return pair;
    }

    // Quits both programs (killing what does not quit) and removes the homes; prints what they
    // said when the test failed.
    ~TestHostWithPhone() {
        if (::testing::Test::HasFailure()) {
            for (auto* process : {phone.get(), host.get()}) {
                if (process) std::cerr << process->dump();
            }
        }
        if (host) host->command("quit");
        if (phone) phone->command("quit");
        for (auto* process : {host.get(), phone.get()}) {
            if (process && !process->waitForExit(std::chrono::seconds(10))) ::kill(process->pid(), SIGKILL);
        }
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    // The next packet of this type that reached the phone's service.
    std::optional<nlohmann::json> packetOnPhone(const std::string& type) {
        auto line = phone->waitFor(
            [&](const nlohmann::json& line) {
                return line.value("event", "") == "servicePacket" && line["packet"].value("type", "") == type;
            },
            patience);
        return line ? std::optional<nlohmann::json>((*line)["packet"]) : std::nullopt;
    }
    bool phoneSends(const std::string& type, const nlohmann::json& body) {
        return phone->command("send " + nlohmann::json{{"type", type}, {"body", body}}.dump());
    }

    std::filesystem::path root;
    std::unique_ptr<HarnessProcess> phone;
    std::unique_ptr<HarnessProcess> host;
    std::string phoneId;

private:
    TestHostWithPhone(std::unique_ptr<NetnsNetwork> net, std::vector<std::string> environment)
        : net_(std::move(net)), environment_(std::move(environment)) {}

    std::unique_ptr<HarnessProcess> run(int index, const std::string& program, const std::vector<std::string>& args,
                                        const std::string& label) {
        std::vector<std::string> argv = {"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", "ORBILANE_LOG_LEVEL=debug"};
        argv.insert(argv.end(), environment_.begin(), environment_.end());
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        argv = net_->host(index).wrap(argv);
        const std::string executable = argv.front();
        argv.erase(argv.begin());
        return HarnessProcess::start(executable, argv, label);
    }

    std::unique_ptr<NetnsNetwork> net_;
    std::vector<std::string> environment_;
};

// A test fixture over the pair: startPair() in SetUp (it skips where namespaces are missing and
// fails fatally when the pair does not form; return then), the programs quit at TearDown.
class TestHostWithPhoneTest : public ::testing::Test {
protected:
    void startPair(const std::string& label, std::vector<std::string> phoneFlags,
                   std::vector<std::string> environment = {}) {
        pair_ = TestHostWithPhone::start(label, std::move(phoneFlags), std::move(environment));
        if (!pair_) GTEST_SKIP() << "network namespaces are not available here";
        // Fatal, so that no test body runs without its programs.
        if (HasFailure()) FAIL() << "the test host and the phone did not start and pair";
        phone_ = pair_->phone.get();
        host_ = pair_->host.get();
        phoneId_ = pair_->phoneId;
        root_ = pair_->root;
    }
    void TearDown() override { pair_.reset(); }

    std::unique_ptr<TestHostWithPhone> pair_;
    HarnessProcess* phone_ = nullptr;
    HarnessProcess* host_ = nullptr;
    std::string phoneId_;
    std::filesystem::path root_;
};

}  // namespace orbilane::testing
