// The device windows end to end: orbilane-testhost on a fresh home (host 0 of a private
// network, on the test X server when there is one) and the link harness as a phone that
// accepts pairing (host 1). The welcome window opens first; its pairing page lists the phone;
// Pair opens the pairing window, the phone accepts and the row turns to "Unpair"; Settings
// lists the phone, whose information shows the fingerprints openssl reads from each side's
// stored certificate.

#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>

#include <filesystem>
#include <optional>
#include <set>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HarnessProcess;
using Json = nlohmann::json;

constexpr auto patience = 30s;

// The SHA-256 fingerprints (colons as spaces) of every certificate in a home's key store, as
// `openssl x509 -noout -fingerprint -sha256` reads them.
std::set<std::string> storedFingerprints(const fs::path& home) {
    std::set<std::string> fingerprints;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home / "data", ec)) {
        if (!entry.is_regular_file()) continue;
        for (const char* form : {"PEM", "DER"}) {
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"),
                          {QStringLiteral("x509"), QStringLiteral("-inform"), QString::fromLatin1(form),
                           QStringLiteral("-noout"), QStringLiteral("-fingerprint"), QStringLiteral("-sha256"),
                           QStringLiteral("-in"), QString::fromStdString(entry.path().string())});
            if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0) continue;
            QString out = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed();
            out = out.mid(out.indexOf(QLatin1Char('=')) + 1).replace(QLatin1Char(':'), QLatin1Char(' '));
            fingerprints.insert(out.toStdString());
            break;
        }
    }
    return fingerprints;
}

class DeviceWindowsTestHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        net_ = testing::NetnsNetwork::create(2, {.prefixLength = testing::NetnsNetwork::smallSubnet});
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(session_.running());
        // An X server of its own: on the shared one its windows would show in other tests' screenshots.
        if (testing::PrivateXvfb::installed()) {
            xvfb_.emplace();
            ASSERT_TRUE(xvfb_->running()) << "Xvfb did not start";
            display_ = xvfb_->display();
        }
        root_ = fs::temp_directory_path() / ("orbilane-device-windows-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }

    void TearDown() override {
        testing::quitPrograms({host_.get(), phone_.get()}, HasFailure());
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    std::unique_ptr<HarnessProcess> start(int index, const std::string& program, std::vector<std::string> args,
                                          const std::string& label) {
        std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(),
                                                "ORBILANE_LOG_LEVEL=debug"};
        if (display_.empty()) {
            environment.push_back("QT_QPA_PLATFORM=offscreen");
        } else {
            environment.push_back("QT_QPA_PLATFORM=xcb");
            environment.push_back("DISPLAY=" + display_);
        }
        return testing::startOnHost(net_->host(index), environment, program, args, label);
    }

    // Asks for the rows of `window` until the phone's row shows `button`.
    std::optional<Json> waitForRow(const std::string& window, const std::string& button) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!host_->command("ui rows " + window)) return std::nullopt;
            // Each answer is taken once, so this is the answer to this command.
            auto rows = host_->waitForEvent("rows", {{"window", window}}, 5s);
            if (!rows) continue;
            for (const auto& row : (*rows)["rows"]) {
                if (row["deviceId"] == phoneId_ && row["button"] == button) return row;
            }
            host_->waitFor([](const Json& line) { return line.value("event", "") == "refresh"; }, 1s);
        }
        return std::nullopt;
    }

    std::unique_ptr<testing::NetnsNetwork> net_;
    testing::PrivateDBus session_;
    std::optional<testing::PrivateXvfb> xvfb_;
    std::string display_;
    fs::path root_;
    std::unique_ptr<HarnessProcess> phone_;
    std::unique_ptr<HarnessProcess> host_;
    std::string phoneId_;
};

TEST_F(DeviceWindowsTestHostTest, WelcomeListsAndPairsThePhoneAndSettingsShowsItsFingerprints) {
    phone_ = start(1, ORBILANE_LINKHARNESS_PATH,
                   {"--home", (root_ / "phone").string(), "--name", "Pixel", "--lan", "--no-mdns", "--auto-accept",
                    "--type", "phone"},
                   "phone");
    ASSERT_TRUE(phone_);
    phoneId_ = testing::harnessDeviceId(*phone_);
    ASSERT_FALSE(phoneId_.empty());

    host_ = start(0, ORBILANE_TESTHOST_PATH, {"--home", (root_ / "desktop").string(), "--name", "desktop"}, "testhost");
    ASSERT_TRUE(host_);
    ASSERT_TRUE(host_->waitForEvent("window", {{"name", "welcome"}, {"title", "Welcome to Orbilane"}, {"visible", true}},
                                    patience));
    ASSERT_TRUE(host_->waitForEvent("device", {{"deviceId", phoneId_}, {"reachable", true}}, 60s));

    ASSERT_TRUE(host_->command("ui welcome-page 2"));
    ASSERT_TRUE(host_->waitForEvent("welcomePage", {{"index", 2}, {"title", "Quick Setup"}}));
    auto row = waitForRow("welcome", "Pair");
    ASSERT_TRUE(row) << "the pairing page never listed the phone";
    EXPECT_EQ((*row)["name"], "Pixel");
    EXPECT_EQ((*row)["status"], "Phone • reachable");

    ASSERT_TRUE(host_->command("ui press welcome " + phoneId_));
    auto pressed = host_->waitForEvent("pressed", {{"deviceId", phoneId_}});
    ASSERT_TRUE(pressed);
    EXPECT_EQ((*pressed)["pairingWindow"], "outgoingRequest");
    ASSERT_TRUE(host_->waitForEvent("device", {{"deviceId", phoneId_}, {"pairingStatus", "Paired"}}, patience));
    EXPECT_TRUE(waitForRow("welcome", "Unpair")) << "the row never turned to Unpair";

    ASSERT_TRUE(host_->command("window preferences"));
    ASSERT_TRUE(host_->waitForEvent("window", {{"name", "preferences"}, {"visible", true}}));
    ASSERT_TRUE(waitForRow("preferences", "Unpair"));
    ASSERT_TRUE(host_->command("ui info preferences " + phoneId_));
    auto info = host_->waitForEvent("info");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["deviceId"], phoneId_);
    const std::string remote = (*info)["remote"];
    const std::string local = (*info)["local"];
    EXPECT_EQ(remote.size(), 95u);
    EXPECT_TRUE(storedFingerprints(root_ / "phone").count(remote)) << remote;
    EXPECT_TRUE(storedFingerprints(root_ / "desktop").count(local)) << local;
    EXPECT_NE(remote, local);
}

}  // namespace
}  // namespace orbilane
