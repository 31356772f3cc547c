#pragma once
// The end-to-end set-up of a device service's test: orbilane-testhost (the program's App) on host 0
// of a private network and the link harness as the phone on host 1, paired. The free functions
// are its parts, for tests that start, pair or end the programs their own way; TestHostWithPhone
// puts them together, each test naming the phone's flags (its capabilities), the host's flags and
// the environment both programs get. Integration tests only: it needs ORBILANE_LINKHARNESS_PATH
// and ORBILANE_TESTHOST_PATH.

#include "FakeNotificationServer.h"
#include "HarnessProcess.h"
#include "Netns.h"
#include "PrivateDBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace orbilane::testing {

// `program args...` on `host` under /usr/bin/env: `environment` holds what env takes before the
// program, "NAME=value" (a later one wins) and "-u NAME" (first, before any NAME=value).
inline std::unique_ptr<HarnessProcess> startOnHost(const Netns& host, const std::vector<std::string>& environment,
                                                   const std::string& program, const std::vector<std::string>& args,
                                                   const std::string& label) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    argv = host.wrap(argv);
    const std::string executable = argv.front();
    argv.erase(argv.begin());
    return HarnessProcess::start(executable, argv, label);
}

// The device id in a harness's identity line; empty when none came.
inline std::string harnessDeviceId(HarnessProcess& harness) {
    auto identity = harness.waitForEvent("identity");
    return identity ? (*identity)["packet"]["body"].value("deviceId", "") : std::string();
}

// The test host waits until it sees the device, asks to pair and waits until they are paired
// (the device's side accepts by itself); false when any step does not come.
inline bool pairFromHost(HarnessProcess& host, const std::string& deviceId,
                         std::chrono::seconds patience = std::chrono::seconds(30)) {
    return host.waitForEvent("device", {{"deviceId", deviceId}, {"reachable", true}}, std::chrono::seconds(60)) &&
           host.command("pair " + deviceId) &&
           host.waitForEvent("device", {{"deviceId", deviceId}, {"pairingStatus", "Paired"}}, patience);
}

// The next packet of this type that reached the harness's service.
inline std::optional<nlohmann::json> servicePacket(HarnessProcess& harness, const std::string& type,
                                                   std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    auto line = harness.waitFor(
        [&](const nlohmann::json& line) {
            return line.value("event", "") == "servicePacket" && line["packet"].value("type", "") == type;
        },
        patience);
    return line ? std::optional<nlohmann::json>((*line)["packet"]) : std::nullopt;
}

// Asks each program to quit, in order, and kills what has not gone 10 s later. With
// `showOutput` (a failed test) each one's output goes to stderr first.
inline void quitPrograms(const std::vector<HarnessProcess*>& programs, bool showOutput) {
    if (showOutput) {
        for (auto* program : programs) {
            if (program) std::cerr << program->dump();
        }
    }
    for (auto* program : programs) {
        if (program) program->command("quit");
    }
    for (auto* program : programs) {
        if (program && !program->waitForExit(std::chrono::seconds(10))) ::kill(program->pid(), SIGKILL);
    }
}

class TestHostWithPhone {
public:
    static constexpr std::chrono::seconds patience{30};

    // What a test asks of the pair beyond the usual.
    struct Setup {
        std::string label;                     // names the temporary folder (rootFor)
        std::vector<std::string> phoneFlags;   // after --lan --no-mdns --auto-accept --type phone
        std::vector<std::string> environment;  // both programs, "NAME=value" after the defaults
        std::vector<std::string> hostFlags;    // the test host's, after --home and --name
        std::string phoneName = "Pixel";
        std::vector<std::string> unset;        // names taken out of both programs' environment
        // Runs in the fresh root before the programs start (files they read at start).
        std::function<void(const std::filesystem::path&)> prepare;
        // Runs on the fresh network before the programs start (a server they reach at start).
        std::function<void(TestHostWithPhone&)> beforePrograms;
    };

    // The folder holding both homes for `label` ("phone", "desktop").
    static std::filesystem::path rootFor(const std::string& label) {
        return std::filesystem::temp_directory_path() / ("orbilane-" + label + "-" + std::to_string(::getpid()));
    }

    // Null when network namespaces are not available here (the test should skip). Failures are
    // reported to the running test; check HasFatalFailure() afterwards.
    static std::unique_ptr<TestHostWithPhone> start(const std::string& label, std::vector<std::string> phoneFlags,
                                                    std::vector<std::string> environment = {}) {
        Setup setup;
        setup.label = label;
        setup.phoneFlags = std::move(phoneFlags);
        setup.environment = std::move(environment);
        return start(std::move(setup));
    }
    static std::unique_ptr<TestHostWithPhone> start(Setup setup) {
        auto net = NetnsNetwork::create(2, {.prefixLength = NetnsNetwork::smallSubnet});
        if (!net) return nullptr;
        std::unique_ptr<TestHostWithPhone> pair(new TestHostWithPhone(std::move(net), setup));
        pair->root = rootFor(setup.label);
        std::filesystem::remove_all(pair->root);
        std::filesystem::create_directories(pair->root);
        if (setup.prepare) setup.prepare(pair->root);
        if (setup.beforePrograms) setup.beforePrograms(*pair);

        pair->phoneName_ = setup.phoneName;
        pair->phoneFlags_ = setup.phoneFlags;
        pair->phone = pair->runPhone({"--lan", "--no-mdns"});
        EXPECT_TRUE(pair->phone);
        if (!pair->phone) return pair;
        pair->phoneId = harnessDeviceId(*pair->phone);
        EXPECT_FALSE(pair->phoneId.empty());
        if (pair->phoneId.empty()) return pair;

        pair->hostArgs_ = {"--home", (pair->root / "desktop").string(), "--name", "desktop"};
        pair->hostArgs_.insert(pair->hostArgs_.end(), setup.hostFlags.begin(), setup.hostFlags.end());
        pair->host = pair->run(0, ORBILANE_TESTHOST_PATH, pair->hostArgs_, "testhost");
        EXPECT_TRUE(pair->host);
        if (!pair->host) return pair;
        EXPECT_TRUE(pairFromHost(*pair->host, pair->phoneId, patience));
        return pair;
    }

    // Ends the test host alone (killing it when it does not quit); the phone stays.
    void quitHost() {
        quitPrograms({host.get()}, false);
        host.reset();
    }
    // Starts the test host again on its home; false when it does not come or see the phone.
    bool startHost() {
        host = run(0, ORBILANE_TESTHOST_PATH, hostArgs_, "testhost");
        return host &&
               host->waitForEvent("device", {{"deviceId", phoneId}, {"reachable", true}}, std::chrono::seconds(60));
    }

    // Ends the phone and starts it again on its home (the same device, still paired) with
    // `transport` in place of its LAN flags, e.g. {"--relay", "HOST:PORT"}; false when it does
    // not come.
    bool restartPhone(const std::vector<std::string>& transport) {
        quitPrograms({phone.get()}, false);
        phone = runPhone(transport);
        return phone && harnessDeviceId(*phone) == phoneId;
    }

    // Quits both programs (killing what does not quit) and removes the homes; prints what they
    // said when the test failed.
    ~TestHostWithPhone() {
        quitPrograms({host.get(), phone.get()}, ::testing::Test::HasFailure());
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }

    // Another program on host `index` of the pair's network (0 the test host's, 1 the phone's),
    // with the pair's environment.
    std::unique_ptr<HarnessProcess> runOnHost(int index, const std::string& program, const std::vector<std::string>& args,
                                              const std::string& label) {
        return run(index, program, args, label);
    }

    // The next packet of this type that reached the phone's service.
    std::optional<nlohmann::json> packetOnPhone(const std::string& type) {
        return servicePacket(*phone, type, patience);
    }
    bool phoneSends(const std::string& type, const nlohmann::json& body) {
        return phone->command("send " + nlohmann::json{{"type", type}, {"body", body}}.dump());
    }

    // The private network: host 0 runs the test host, host 1 the phone.
    const NetnsNetwork& network() const { return *net_; }

    std::filesystem::path root;
    std::unique_ptr<HarnessProcess> phone;
    std::unique_ptr<HarnessProcess> host;
    std::string phoneId;

private:
    TestHostWithPhone(std::unique_ptr<NetnsNetwork> net, const Setup& setup) : net_(std::move(net)) {
        // env takes "-u NAME" only before the first NAME=value.
        for (const auto& name : setup.unset) environment_.insert(environment_.end(), {"-u", name});
        environment_.insert(environment_.end(), {"QT_QPA_PLATFORM=offscreen", "ORBILANE_LOG_LEVEL=debug"});
        environment_.insert(environment_.end(), setup.environment.begin(), setup.environment.end());
    }

    std::unique_ptr<HarnessProcess> runPhone(const std::vector<std::string>& transport) {
        std::vector<std::string> args = {"--home", (root / "phone").string(), "--name", phoneName_,
                                         "--auto-accept", "--type", "phone"};
        args.insert(args.end(), transport.begin(), transport.end());
        args.insert(args.end(), phoneFlags_.begin(), phoneFlags_.end());
        return run(1, ORBILANE_LINKHARNESS_PATH, args, "phone");
    }

    std::unique_ptr<HarnessProcess> run(int index, const std::string& program, const std::vector<std::string>& args,
                                        const std::string& label) {
        return startOnHost(net_->host(index), environment_, program, args, label);
    }

    std::unique_ptr<NetnsNetwork> net_;
    std::vector<std::string> environment_;
    std::vector<std::string> hostArgs_;
    std::string phoneName_;
    std::vector<std::string> phoneFlags_;
};

// A test fixture over the pair: startPair() in SetUp (it skips where namespaces are missing and
// fails fatally when the pair does not form; return then), the programs quit at TearDown.
class TestHostWithPhoneTest : public ::testing::Test {
protected:
    void startPair(const std::string& label, std::vector<std::string> phoneFlags,
                   std::vector<std::string> environment = {}) {
        TestHostWithPhone::Setup setup;
        setup.label = label;
        setup.phoneFlags = std::move(phoneFlags);
        setup.environment = std::move(environment);
        startPair(std::move(setup));
    }
    void startPair(TestHostWithPhone::Setup setup) {
        pair_ = TestHostWithPhone::start(std::move(setup));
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

// The pair on a session bus of the test's own with a fake notification server there, where the
// test plays the user. `incoming` and `outgoing` are the phone's capabilities, comma-separated.
class TestHostWithPhoneAndNotificationsTest : public TestHostWithPhoneTest {
protected:
    using Json = nlohmann::json;
    using Notification = FakeNotificationServer::Notification;
    static constexpr std::chrono::seconds patience = TestHostWithPhone::patience;

    TestHostWithPhoneAndNotificationsTest(std::string label, std::string incoming, std::string outgoing)
        : label_(std::move(label)), incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

    void SetUp() override {
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<FakeNotificationServer>(
            session_.address(), std::vector<std::string>{"actions", "body", "inline-reply", "persistence"});
        ASSERT_TRUE(server_->ready());
        startPair(label_, {"--incoming-capabilities", incoming_, "--outgoing-capabilities", outgoing_},
                  {"DBUS_SESSION_BUS_ADDRESS=" + session_.address()});
    }

    std::optional<Json> packetOnPhone(const std::string& type) { return pair_->packetOnPhone(type); }
    void phoneSends(const Json& body, const std::string& type) { ASSERT_TRUE(pair_->phoneSends(type, body)); }
    std::optional<Notification> notifyWithBody(const std::string& text) {
        return server_->waitForNotify(
            [&](const Notification& n) { return n.body.find(text) != std::string::npos; }, patience);
    }

    const std::string label_;
    const std::string incoming_;
    const std::string outgoing_;
    PrivateDBus session_;
    std::unique_ptr<FakeNotificationServer> server_;
};

// The pair as sharing tests need it, on a session bus of the test's own with a fake notification
// server: the phone takes and sends share requests and keeps what it fetches in the root's
// "phone-received"; the root has a "files" folder for the test's files.
class TestHostWithPhoneSharingTest : public TestHostWithPhoneTest {
protected:
    explicit TestHostWithPhoneSharingTest(std::string label) : label_(std::move(label)) {}

    void SetUp() override {
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<FakeNotificationServer>(session_.address(),
                                                          std::vector<std::string>{"actions", "body", "persistence"});
        ASSERT_TRUE(server_->ready());
        TestHostWithPhone::Setup setup;
        setup.label = label_;
        setup.phoneFlags = {"--incoming-capabilities", "kdeconnect.share.request", "--outgoing-capabilities",
                            "kdeconnect.share.request", "--payload-dir",
                            (TestHostWithPhone::rootFor(label_) / "phone-received").string()};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address()};
        setup.prepare = [](const std::filesystem::path& root) { std::filesystem::create_directories(root / "files"); };
        startPair(std::move(setup));
    }

    // A file of the test's own under the root's "files".
    std::filesystem::path testFile(const std::string& name, const std::string& bytes) {
        const auto path = root_ / "files" / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string fileBytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // `size` bytes of every value, different for each seed.
    static std::string patternBytes(std::size_t size, unsigned seed = 0) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 7) & 0xFF);
        return out;
    }

    const std::string label_;
    PrivateDBus session_;
    std::unique_ptr<FakeNotificationServer> server_;
};

}  // namespace orbilane::testing
