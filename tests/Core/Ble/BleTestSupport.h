#pragma once
// Pieces for Bluetooth LE transport tests: hosts (configuration, simulated adapter, provider and
// a recorder of the links it hands over) on one simulated radio, and a raw central that dials a
// host's GATT server and writes whatever bytes a test gives it. Every host's queue is the
// test's main queue in virtual time, so a whole exchange runs in runPending() and the
// transport's timers run when the test advances time.

#include "Core/Ble/BleConnection.h"
#include "Core/Ble/BleConnectionProvider.h"
#include "Core/Link/LinkTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualBleQueue.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/SimulatedBleRadio.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The identity message a host of this configuration sends over Bluetooth LE.
inline std::string bleIdentityMessage(const Configuration& config, Json extra = Json::object()) {
    if (!extra.contains("certificate")) extra["certificate"] = base64(config.hostCertificate()->certificate.der());
    return DataPacket::identityPacket(std::move(extra), config).serialize().value();
}

// Records the links a provider hands over; each gets its own recorder as delegate.
struct RecordingBleProviderDelegate : BleConnectionProviderDelegate {
    std::vector<std::shared_ptr<BleConnection>> links;
    std::vector<std::shared_ptr<RecordingDelegate>> recorders;
    // Per link: packets it had already been given when the delegate got it (must be none).
    std::vector<std::string> events;

    void bleConnectionProviderDidCreateConnection(const BleConnectionProvider&,
                                                  const std::shared_ptr<Connection>& connection) override {
        auto link = std::dynamic_pointer_cast<BleConnection>(connection);
        ASSERT_TRUE(link);
        auto recorder = std::make_shared<RecordingDelegate>();
        link->setDelegate(recorder);
        link->setPairingDelegate(recorder);
        links.push_back(link);
        recorders.push_back(recorder);
        events.push_back("link:" + link->bleDeviceId());
    }
};

struct BleHost {
    std::shared_ptr<Configuration> config = makeConfiguration();
    std::shared_ptr<SimulatedBleAdapter> adapter;
    std::shared_ptr<BleConnectionProvider> provider;
    std::shared_ptr<RecordingBleProviderDelegate> delegate = std::make_shared<RecordingBleProviderDelegate>();

    BleHost(const std::shared_ptr<SimulatedBleRadio>& radio, const std::shared_ptr<MainQueue>& main,
            const std::string& name) {
        adapter = radio->addAdapter(name);
        BleConnectionProvider::Options options;
        options.backend = adapter;
        options.queue = std::make_shared<ManualBleQueue>(main);
        options.userDefaults = config->userDefaults();
        provider = BleConnectionProvider::create(config, options);
        provider->setDelegate(delegate);
    }

    std::string id() const { return config->hostDeviceId(); }
    Certificate certificate() const { return config->hostCertificate()->certificate; }
    void setBleEnabled(std::optional<bool> enabled) {
        config->userDefaults()->set(BleConnectionProvider::bleEnabledKey, enabled ? Json(*enabled) : Json());
    }
    std::shared_ptr<BleConnection> link() const { return delegate->links.empty() ? nullptr : delegate->links.back(); }
    RecordingDelegate& events() const { return *delegate->recorders.back(); }
};

// A central that dials a host's GATT server and writes bytes by hand.
class RawBleCentral : public BleCentralManagerDelegate, public std::enable_shared_from_this<RawBleCentral> {
public:
    static std::shared_ptr<RawBleCentral> create(const std::shared_ptr<SimulatedBleRadio>& radio,
                                                 const std::shared_ptr<MainQueue>& main, const std::string& name) {
        auto peer = std::make_shared<RawBleCentral>();
        peer->adapter = radio->addAdapter(name);
        peer->manager = peer->adapter->makeCentralManager(peer, std::make_shared<ManualBleQueue>(main));
        return peer;
    }

    // Dials, discovers and subscribes to rx.
    void connect(const BleUuid& peripheral) {
        target = peripheral;
        manager->connect(peripheral);
    }
    // Queues bytes as chunks of the platform maximum.
    void write(const std::string& bytes) {
        const std::size_t size = manager->maximumWriteValueLength(target, BleWriteType::withResponse);
        for (std::size_t at = 0; at < bytes.size(); at += size) writeChunk(bytes.substr(at, size));
    }
    // Queues one write exactly as given.
    void writeChunk(std::string chunk) {
        pending.push_back(std::move(chunk));
        pump();
    }
    void setNotify(const BleUuid& characteristic, bool enabled) {
        manager->setNotifyValue(target, characteristic, enabled);
    }
    void cancel() { manager->cancelPeripheralConnection(target); }

    // Non-empty messages received so far.
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        std::size_t start = 0;
        for (auto end = received.find('\n'); end != std::string::npos; end = received.find('\n', start)) {
            if (end > start) result.push_back(received.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    std::size_t countMessagesOfType(const std::string& type) const {
        std::size_t n = 0;
        for (const auto& message : messages()) {
            auto packet = DataPacket::fromData(message);
            if (packet && packet->type == type) ++n;
        }
        return n;
    }

    std::shared_ptr<SimulatedBleAdapter> adapter;
    std::shared_ptr<BleCentralManager> manager;
    BleUuid target;
    bool connected = false;
    bool subscribed = false;
    bool disconnected = false;
    std::string received;
    std::vector<std::optional<BleError>> writeResults;

    // BleCentralManagerDelegate
    void centralManagerDidUpdateState(BleManagerState) override {}
    void centralManagerDidDiscover(const BleUuid&, const std::optional<std::string>&, const BleAdvertisement&,
                                   int) override {}
    void centralManagerDidConnect(const BleUuid& peripheral) override {
        connected = true;
        manager->discoverServices(peripheral, {BleConstants::serviceUUID()});
    }
    void centralManagerDidFailToConnect(const BleUuid&, const BleError&) override { disconnected = true; }
    void centralManagerDidDisconnect(const BleUuid&, const std::optional<BleError>&) override {
        disconnected = true;
        connected = false;
    }
    void peripheralDidDiscoverServices(const BleUuid& peripheral, const std::vector<BleUuid>& services,
                                       const std::optional<BleError>&) override {
        if (!services.empty()) manager->discoverCharacteristics(peripheral, services.front(), {});
    }
    void peripheralDidDiscoverCharacteristics(const BleUuid& peripheral, const BleUuid&,
                                              const std::vector<BleUuid>&, const std::optional<BleError>&) override {
        if (autoSubscribe) manager->setNotifyValue(peripheral, BleConstants::rxCharacteristicUUID(), true);
    }
    void peripheralDidUpdateNotificationState(const BleUuid&, const BleUuid&, bool notifying,
                                              const std::optional<BleError>&) override {
        subscribed = notifying;
    }
    void peripheralDidUpdateValue(const BleUuid&, const BleUuid&, const std::optional<std::string>& value,
                                  const std::optional<BleError>&) override {
        if (value) received += *value;
    }
    void peripheralDidWriteValue(const BleUuid&, const BleUuid&, const std::optional<BleError>& error) override {
        writeResults.push_back(error);
        inFlight = false;
        pump();
    }

    bool autoSubscribe = true;

private:
    void pump() {
        if (inFlight || pending.empty()) return;
        inFlight = true;
        auto chunk = std::move(pending.front());
        pending.pop_front();
        manager->writeValue(target, BleConstants::txCharacteristicUUID(), std::move(chunk), BleWriteType::withResponse);
    }

    std::deque<std::string> pending;
    bool inFlight = false;
};

// The main queue in virtual time, installed for the test, and one radio.
class BleTestBase : public ::testing::Test {
protected:
    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scope{main};
    LogCapture logs;
    std::shared_ptr<SimulatedBleRadio> radio = SimulatedBleRadio::create();

    std::unique_ptr<BleHost> makeHost(const std::string& name) { return std::make_unique<BleHost>(radio, main, name); }
    std::shared_ptr<RawBleCentral> makeRawCentral(const std::string& name = "raw") {
        return RawBleCentral::create(radio, main, name);
    }
    void run() { main->runPending(); }
    void advance(double seconds) {
        main->advance(std::chrono::duration_cast<MainQueue::Duration>(std::chrono::duration<double>(seconds)));
    }
    bool logged(const std::string& text) const { return logs.contains("network", text); }
    std::size_t countLogged(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& record : logs.records()) {
            if (record.category == "network" && record.message.find(text) != std::string::npos) ++n;
        }
        return n;
    }
};

}  // namespace orbilane::testing
