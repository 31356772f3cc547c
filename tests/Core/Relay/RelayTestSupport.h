#pragma once
// Pieces for relay tests: relay hosts (a configuration of their own, a relay provider with
// short intervals, and a stand-in for the device manager that takes the Open relay links), a
// record of what the test relay did, and a raw client that speaks the control protocol by
// hand.

#include "Core/Relay/RelayConnectionProvider.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Link/LinkTestSupport.h"
#include "TestRelay.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orbilane::testing {

using namespace std::chrono_literals;

inline RelayTiming fastRelayTiming() {
    RelayTiming timing;
    timing.settingPollInterval = 20ms;
    timing.dialInterval = 50ms;
    timing.pingInterval = 100ms;
    timing.initialBackoff = 20ms;
    timing.maxBackoff = 100ms;
    timing.controlReceiveTimeout = 10s;
    timing.pipeReceiveTimeout = 10s;
    timing.sendTimeout = 10s;
    return timing;
}

// The device manager's part, reduced: takes each Open relay link (with a recorder as its
// delegate) and names as dial candidates the paired devices that have no Open relay link.
class FakeRelayDevices : public RelayConnectionProviderDelegate {
public:
    explicit FakeRelayDevices(std::shared_ptr<Configuration> config) : config_(std::move(config)) {}

    void relayConnectionProviderDidCreateConnection(const RelayConnectionProvider&,
                                                    const std::shared_ptr<Connection>& connection) override {
        auto recorder = std::make_shared<RecordingDelegate>();
        connection->setDelegate(recorder);
        connection->setPairingDelegate(recorder);
        links.push_back(connection);
        recorders.push_back(recorder);
    }

    std::vector<std::string> relayConnectionProviderDialCandidates(const RelayConnectionProvider&) override {
        ++candidateRequests;
        std::vector<std::string> ids;
        for (const auto& record : config_->knownDeviceConfigs()) {
            if (record->isPaired() && !openLink(record->deviceId())) ids.push_back(record->deviceId());
        }
        return ids;
    }

    // The newest Open link to `deviceId`, or to anyone.
    std::shared_ptr<Connection> openLink(const std::string& deviceId = {}) const {
        for (auto it = links.rbegin(); it != links.rend(); ++it) {
            if ((*it)->state() != Connection::State::Open) continue;
            auto identity = (*it)->identity();
            if (deviceId.empty() || (identity && identity->getDeviceId().valueOr("") == deviceId)) return *it;
        }
        return nullptr;
    }
    RecordingDelegate& recorderOf(const std::shared_ptr<Connection>& link) const {
        const auto at = std::find(links.begin(), links.end(), link) - links.begin();
        return *recorders.at(static_cast<std::size_t>(at));
    }

    std::vector<std::shared_ptr<Connection>> links;
    std::vector<std::shared_ptr<RecordingDelegate>> recorders;
    std::size_t candidateRequests = 0;

private:
    std::shared_ptr<Configuration> config_;
};

// One host with the relay switched on and pointed at `endpoint`.
struct RelayHost {
    std::shared_ptr<Configuration> config = makeConfiguration();
    std::shared_ptr<FakeRelayDevices> devices = std::make_shared<FakeRelayDevices>(config);
    std::shared_ptr<RelayConnectionProvider> provider;

    explicit RelayHost(const std::string& endpoint, RelayTiming timing = fastRelayTiming(), bool enabled = true) {
        settings().set(RelayConnectionProvider::hostKey, endpoint);
        if (enabled) settings().set(RelayConnectionProvider::enabledKey, true);
        provider = RelayConnectionProvider::create(config, std::move(timing));
        provider->setDelegate(devices);
    }
    ~RelayHost() { shutDown(); }
    RelayHost(const RelayHost&) = delete;
    RelayHost& operator=(const RelayHost&) = delete;

    void shutDown() {
        if (provider) provider->stop();
        for (auto& link : devices->links) link->close();
    }

    UserDefaults& settings() const { return *config->userDefaults(); }
    std::string id() const { return config->hostDeviceId(); }
    Certificate certificate() const { return config->hostCertificate()->certificate; }
    DataPacket identityPacket() const { return DataPacket::identityPacket(*config); }
};

// Both hosts store the other's certificate and mark it paired, as pairing does.
inline void pairHosts(RelayHost& a, RelayHost& b) {
    storePeer(*a.config, b.id(), b.certificate());
    storePeer(*b.config, a.id(), a.certificate());
}

// What the test relay reported, in order; any thread.
class RelayEvents {
public:
    std::function<void(const Json&)> sink() {
        return [this](const Json& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<Json> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines of `event` whose fields include `fields`.
    std::size_t count(const std::string& event, const Json& fields = Json::object()) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Json& line) {
            if (line.value("event", "") != event) return false;
            for (const auto& [key, value] : fields.items()) {
                if (!line.contains(key) || line[key] != value) return false;
            }
            return true;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<Json> lines_;
};

inline TestRelay::Options relayOptions(RelayEvents& events) {
    TestRelay::Options options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.onEvent = events.sink();
    return options;
}

}  // namespace orbilane::testing
