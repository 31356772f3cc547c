#include "Core/Ble/BleConnectionProvider.h"

#include "Core/Ble/AsioBleQueue.h"
#include "Core/Ble/BleConnection.h"
#include "Core/Configuration/Configuration.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Bluetooth/BlueZBleBackend.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orbilane {

namespace {

const Logger& log() { return Logger::network(); }

void runOnMain(std::function<void()> fn) {
    if (auto queue = MainQueue::main()) queue->post(std::move(fn));
}

// A write's completion: runs once on the main queue; if every copy is dropped unrun (a
// transport torn down with the write still queued), it reports false.
class MainCompletion {
public:
    explicit MainCompletion(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
    ~MainCompletion() { finish(false); }
    MainCompletion(const MainCompletion&) = delete;
    MainCompletion& operator=(const MainCompletion&) = delete;

    void finish(bool result) {
        std::function<void(bool)> fn;
        {
            std::lock_guard lock(mutex_);
            fn = std::exchange(fn_, nullptr);
        }
        if (fn) runOnMain([fn = std::move(fn), result] { fn(result); });
    }

private:
    std::mutex mutex_;
    std::function<void(bool)> fn_;
};

std::function<void(bool)> onMainOnce(std::function<void(bool)> fn) {
    auto once = std::make_shared<MainCompletion>(std::move(fn));
    return [once](bool result) { once->finish(result); };
}

std::string errorText(const std::optional<BleError>& error) {
    return error ? error->description : std::string("no error");
}

BleQueue::Duration seconds(double value) {
    return std::chrono::duration_cast<BleQueue::Duration>(std::chrono::duration<double>(value));
}

// ---- Base64 (RFC 4648, with padding) for the certificate in the identity.

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(base64Alphabet[(v >> 18) & 63]);
        out.push_back(base64Alphabet[(v >> 12) & 63]);
        out.push_back(base64Alphabet[(v >> 6) & 63]);
        out.push_back(base64Alphabet[v & 63]);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const unsigned v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(base64Alphabet[(v >> 18) & 63]);
        out.push_back(base64Alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? base64Alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Characters outside the alphabet (line breaks, spaces) are skipped; padding must be whole.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (base64Value(c) >= 0 || c == '=') clean.push_back(c);
    }
    if (clean.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        const bool last = i + 4 == clean.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = clean[i + k];
            if (c == '=') {
                if (!last || k < 2) return std::nullopt;
                ++padding;
                values[k] = 0;
            } else {
                if (padding > 0) return std::nullopt;
                values[k] = base64Value(c);
            }
        }
        const unsigned v = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

void removeAll(std::string& text, std::string_view what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

// MARK: - Lifecycle

std::shared_ptr<BleConnectionProvider> BleConnectionProvider::create(std::shared_ptr<ConnectionConfiguration> config,
                                                                     Options options) {
    auto provider = std::make_shared<BleConnectionProvider>(Passkey{}, std::move(config), std::move(options));
    provider->observeSetting();
    return provider;
}

BleConnectionProvider::BleConnectionProvider(Passkey, std::shared_ptr<ConnectionConfiguration> config,
                                             Options options)
    : config_(std::move(config)),
      eventLoopGroup_(std::make_shared<EventLoopGroup>(queueLabel)),
      queue_(options.queue ? std::move(options.queue) : AsioBleQueue::create(eventLoopGroup_)),
      backend_(options.backend ? std::move(options.backend) : makeBlueZBleBackend()),
      userDefaults_(options.userDefaults ? std::move(options.userDefaults) : UserDefaults::standard()) {}

BleConnectionProvider::~BleConnectionProvider() {
    settingObservation_ = ObserverToken();
    eventLoopGroup_->shutdown();
}

std::shared_ptr<BleConnectionProviderDelegate> BleConnectionProvider::delegate() const {
    return delegate_.get();
}

void BleConnectionProvider::setDelegate(std::weak_ptr<BleConnectionProviderDelegate> delegate) {
    delegate_.set(std::move(delegate));
}

void BleConnectionProvider::postToMain(std::function<void()> fn) const { runOnMain(std::move(fn)); }

bool BleConnectionProvider::settingAllowsStart() const {
    auto enabled = userDefaults_->boolean(bleEnabledKey);
    return !enabled || *enabled;
}

void BleConnectionProvider::observeSetting() {
    lastSetting_ = settingAllowsStart();
    std::weak_ptr<BleConnectionProvider> weak = weak_from_this();
    settingObservation_ = userDefaults_->observe(bleEnabledKey, [weak](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        const bool enabled = self->settingAllowsStart();
        {
            std::lock_guard lock(self->settingMutex_);
            if (self->lastSetting_ == enabled) return;
            self->lastSetting_ = enabled;
        }
        if (!enabled) {
            log().info("BLE backend disabled by {} preference", bleEnabledKey);
            self->stopTransport();
        } else if (self->wanted_.load()) {
            self->startTransport();
        }
    });
}

void BleConnectionProvider::start() {
    wanted_.store(true);
    startTransport();
}

void BleConnectionProvider::stop() {
    wanted_.store(false);
    stopTransport();
}

void BleConnectionProvider::restart() {
    stop();
    start();
}

void BleConnectionProvider::startTransport() {
    if (!settingAllowsStart()) {
        log().info("BLE backend disabled by {} preference", bleEnabledKey);
        return;
    }
    auto identity = buildIdentityData();
    if (!identity) {
        log().error("BLE backend not starting: could not build identity packet");
        return;
    }
    queue_->post([weak = weak_from_this(), identity = std::move(*identity)]() mutable {
        auto self = weak.lock();
        if (!self || self->started_) return;
        self->started_ = true;
        ++self->generation_;
        self->identityData_ = std::move(identity);
        self->advertisingFailures_ = 0;
        log().info("Starting BLE backend");
        self->centralManager_ = self->backend_->makeCentralManager(
            std::weak_ptr<BleCentralManagerDelegate>(std::static_pointer_cast<BleCentralManagerDelegate>(self)),
            self->queue_);
        self->peripheralManager_ = self->backend_->makePeripheralManager(
            std::weak_ptr<BlePeripheralManagerDelegate>(std::static_pointer_cast<BlePeripheralManagerDelegate>(self)),
            self->queue_);
        self->startScanRestartTimer();
    });
}

void BleConnectionProvider::stopTransport() {
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->started_) return;
        self->started_ = false;
        log().info("Stopping BLE backend");
        if (self->scanRestartTimer_) self->scanRestartTimer_->cancel();
        self->scanRestartTimer_.reset();
        if (self->advertisingRetry_) self->advertisingRetry_->cancel();
        self->advertisingRetry_.reset();

        if (auto& central = self->centralManager_) {
            if (central->state() == BleManagerState::poweredOn) central->stopScan();
            for (const auto& id : self->connectingPeripherals_) central->cancelPeripheralConnection(id);
            for (const auto& [id, session] : self->clientSessions_) {
                if (session->peripheral) central->cancelPeripheralConnection(*session->peripheral);
            }
        }
        if (auto& peripheral = self->peripheralManager_; peripheral && peripheral->state() == BleManagerState::poweredOn) {
            peripheral->stopAdvertising();
            peripheral->removeAllServices();
        }
        BleSession::Finished finished;
        for (const auto& session : self->allSessions()) session->failAll(finished);

        std::vector<std::shared_ptr<BleConnection>> links;
        for (const auto& [id, link] : self->linksByDeviceId_) links.push_back(link);

        self->clientSessions_.clear();
        self->serverSessions_.clear();
        self->linksByDeviceId_.clear();
        self->linkPendingDeviceIds_.clear();
        self->connectingPeripherals_.clear();
        self->dialSequence_.clear();
        self->retryAfter_.clear();
        self->failureCount_.clear();
        self->centralManager_.reset();
        self->peripheralManager_.reset();
        self->rxCharacteristic_.reset();
        self->serviceAdded_ = false;

        runCompletions(finished);
        if (!links.empty()) {
            self->postToMain([links = std::move(links)] {
                for (const auto& link : links) link->markClosed();
            });
        }
    });
}

BleConnectionProvider::Snapshot BleConnectionProvider::snapshot() const {
    Snapshot snapshot;
    snapshot.started = started_;
    snapshot.clientSessions = clientSessions_.size();
    snapshot.serverSessions = serverSessions_.size();
    snapshot.links = linksByDeviceId_.size();
    snapshot.pendingLinks = linkPendingDeviceIds_.size();
    snapshot.connectingPeripherals = connectingPeripherals_.size();
    snapshot.failureCount = failureCount_;
    snapshot.serviceAdded = serviceAdded_;
    return snapshot;
}

// MARK: - Writing for links

void BleConnectionProvider::write(std::string bytes, const std::string& deviceId,
                                  std::function<void(bool)> completion) {
    auto done = onMainOnce(std::move(completion));
    queue_->post([weak = weak_from_this(), bytes = std::move(bytes), deviceId, done]() mutable {
        auto self = weak.lock();
        if (!self || !self->started_) {
            done(false);
            return;
        }
        const auto sessions = self->allSessions();
        std::shared_ptr<BleSession> target;
        for (const auto& session : sessions) {
            if (session->link && session->link->bleDeviceId() == deviceId) {
                target = session;
                break;
            }
        }
        if (!target) {
            for (const auto& session : sessions) {
                if (session->peerDeviceId == deviceId && !session->ignored) {
                    target = session;
                    break;
                }
            }
        }
        if (!target) {
            done(false);
            return;
        }
        self->enqueue(std::move(bytes), target, std::move(done));
    });
}

void BleConnectionProvider::closeConnection(const std::shared_ptr<BleConnection>& link) {
    queue_->post([weak = weak_from_this(), link] {
        auto self = weak.lock();
        if (!self) return;
        const std::string& deviceId = link->bleDeviceId();
        if (auto it = self->linksByDeviceId_.find(deviceId); it != self->linksByDeviceId_.end() && it->second == link) {
            self->linksByDeviceId_.erase(it);
        }
        const bool newerLink =
            self->linksByDeviceId_.count(deviceId) > 0 || self->linkPendingDeviceIds_.count(deviceId) > 0;
        for (const auto& session : self->allSessions()) {
            const bool carries = session->link == link;
            const bool sameDevice = session->peerDeviceId == deviceId && !newerLink;
            if (!carries && !sameDevice) continue;
            session->link.reset();
            self->failAllOutgoing(session);
            if (session->role == BleSession::Role::peripheral) {
                if (self->sessionIsLive(session)) self->serverSessions_.erase(session->peerId);
            } else {
                if (self->sessionIsLive(session)) self->clientSessions_.erase(session->peerId);
                if (session->peripheral && self->centralManager_) {
                    self->centralManager_->cancelPeripheralConnection(*session->peripheral);
                }
            }
        }
    });
}

std::vector<std::shared_ptr<BleSession>> BleConnectionProvider::allSessions() const {
    std::vector<std::shared_ptr<BleSession>> sessions;
    sessions.reserve(clientSessions_.size() + serverSessions_.size());
    for (const auto& [id, session] : clientSessions_) sessions.push_back(session);
    for (const auto& [id, session] : serverSessions_) sessions.push_back(session);
    return sessions;
}

// MARK: - Sending on sessions

void BleConnectionProvider::enqueue(std::string data, const std::shared_ptr<BleSession>& session,
                                    std::function<void(bool)> completion) {
    session->enqueue(std::move(data), std::move(completion));
    if (session->role == BleSession::Role::peripheral) {
        if (session->notifyBlocked) return;  // the ready callback resumes
        pumpPeripheral(session);
    } else {
        pumpCentral(session);
    }
}

void BleConnectionProvider::pumpCentral(const std::shared_ptr<BleSession>& session) {
    if (session->writeInFlight) return;
    if (!session->peripheral || !session->txCharacteristic || !centralManager_) {
        failAllOutgoing(session);
        return;
    }
    BleSession::Finished finished;
    auto chunk = session->nextCentralChunk(
        centralManager_->maximumWriteValueLength(*session->peripheral, BleWriteType::withResponse), finished);
    runCompletions(finished);
    if (chunk) {
        centralManager_->writeValue(*session->peripheral, *session->txCharacteristic, std::move(*chunk),
                                    BleWriteType::withResponse);
    }
}

void BleConnectionProvider::pumpPeripheral(const std::shared_ptr<BleSession>& session) {
    if (!peripheralManager_ || !rxCharacteristic_ || !session->central) {
        failAllOutgoing(session);
        return;
    }
    const std::vector<BleUuid> centrals{*session->central};
    while (true) {
        BleSession::Finished finished;
        auto chunk =
            session->nextPeripheralChunk(peripheralManager_->maximumUpdateValueLength(*session->central), finished);
        runCompletions(finished);
        if (!chunk) return;
        if (!peripheralManager_->updateValue(*chunk, *rxCharacteristic_, centrals)) {
            session->notifyBlocked = true;
            return;
        }
        session->peripheralChunkSent(chunk->size(), queue_->now());
    }
}

void BleConnectionProvider::failAllOutgoing(const std::shared_ptr<BleSession>& session) {
    BleSession::Finished finished;
    session->failAll(finished);
    runCompletions(finished);
}

void BleConnectionProvider::sessionReceived(const std::shared_ptr<BleSession>& session, std::string_view data) {
    if (session->append(data, queue_->now()) == BleSession::AppendResult::overflowed) return;
    while (auto message = session->nextMessage()) {
        handleMessage(session, *message);
        // A session closed by one of its messages takes the rest of its bytes with it.
        if (!sessionIsLive(session)) break;
    }
}

// MARK: - Central role

void BleConnectionProvider::centralManagerDidUpdateState(BleManagerState state) {
    const bool tell = noteRadioState(centralStateLogged_, state);
    switch (state) {
        case BleManagerState::unsupported:
            logRadioState(tell, LogLevel::notice, "This computer does not support BLE");
            break;
        case BleManagerState::unauthorized:
            logRadioState(tell, LogLevel::error, "Bluetooth permission denied \u2014 BLE backend cannot scan");
            break;
        case BleManagerState::poweredOff:
            logRadioState(tell, LogLevel::notice, "Bluetooth is powered off; BLE backend idle");
            break;
        case BleManagerState::poweredOn:
            log().info("BLE central powered on");
            startScan();
            break;
        case BleManagerState::unknown:
        case BleManagerState::resetting:
            break;
    }
}

bool BleConnectionProvider::noteRadioState(std::optional<BleManagerState>& logged, BleManagerState state) {
    // Passing states say nothing about the radio: the one before and after them is compared.
    if (state == BleManagerState::unknown || state == BleManagerState::resetting) return false;
    if (logged == state) return false;
    logged = state;
    return true;
}

void BleConnectionProvider::logRadioState(bool tell, LogLevel level, std::string_view message) {
    // An absent or switched-off radio is told once, and again only when that changes: a start
    // after waking reports the same state, and so would every restart of the transport. A
    // computer without Bluetooth is nothing to mend: that is a notice, a refusal an error.
    if (tell) {
        log().log(level, message);
    } else {
        log().debug("{}", message);
    }
}

void BleConnectionProvider::startScan() {
    if (!started_ || !centralManager_ || centralManager_->state() != BleManagerState::poweredOn ||
        centralManager_->isScanning()) {
        return;
    }
    centralManager_->scanForPeripherals({BleConstants::serviceUUID()});
    log().info("BLE scanning started");
}

void BleConnectionProvider::restartScan() {
    if (!started_ || !centralManager_ || centralManager_->state() != BleManagerState::poweredOn) return;
    centralManager_->stopScan();
    centralManager_->scanForPeripherals({BleConstants::serviceUUID()});
}

void BleConnectionProvider::startScanRestartTimer() {
    scanRestartTimer_ = queue_->postAfter(scanRestartInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->started_) return;
        self->restartScan();
        self->startScanRestartTimer();
    });
}

void BleConnectionProvider::centralManagerDidDiscover(const BleUuid& peripheral,
                                                      const std::optional<std::string>& peripheralName,
                                                      const BleAdvertisement& advertisement, int rssi) {
    if (!started_ || !centralManager_) return;
    if (clientSessions_.count(peripheral) || connectingPeripherals_.count(peripheral)) return;
    if (auto it = retryAfter_.find(peripheral); it != retryAfter_.end() && queue_->now() < it->second) return;
    const std::string name = advertisement.localName ? *advertisement.localName : peripheralName.value_or("?");
    log().info("Discovered Orbilane BLE peer: name={} id={} rssi={}; connecting", peerText(name), peripheral.toString(),
               rssi);
    connectingPeripherals_.insert(peripheral);
    const std::uint64_t dial = ++dialSequence_[peripheral];
    centralManager_->connect(peripheral);
    queue_->postAfter(connectWatchdog, [weak = weak_from_this(), peripheral, dial] {
        if (auto self = weak.lock()) self->connectWatchdogFired(peripheral, dial);
    });
}

void BleConnectionProvider::connectWatchdogFired(const BleUuid& id, std::uint64_t dial) {
    if (!started_) return;
    // A watchdog of an earlier dial of this peripheral has nothing to say about this one.
    if (auto it = dialSequence_.find(id); it == dialSequence_.end() || it->second != dial) return;
    if (auto it = clientSessions_.find(id); it != clientSessions_.end()) {
        auto session = it->second;
        if (!session->peerDeviceId && !session->identityCycleActive) {
            log().error("BLE setup for {} stalled; cancelling", id.toString());
            closeSessionConnection(session);
            noteConnectionFailure(id);
        }
        return;
    }
    if (connectingPeripherals_.erase(id) > 0) {
        log().error("BLE dial to {} timed out; cancelling", id.toString());
        if (centralManager_) centralManager_->cancelPeripheralConnection(id);
        noteConnectionFailure(id);
    }
}

void BleConnectionProvider::centralManagerDidConnect(const BleUuid& peripheral) {
    log().info("GATT client: connected to {}", peripheral.toString());
    if (centralManager_) centralManager_->discoverServices(peripheral, {BleConstants::serviceUUID()});
}

void BleConnectionProvider::centralManagerDidFailToConnect(const BleUuid& peripheral, const BleError& error) {
    log().error("GATT client: failed to connect to {}: {}", peripheral.toString(), error.description);
    connectingPeripherals_.erase(peripheral);
    noteConnectionFailure(peripheral);
}

void BleConnectionProvider::centralManagerDidDisconnect(const BleUuid& peripheral,
                                                        const std::optional<BleError>& error) {
    connectingPeripherals_.erase(peripheral);
    std::shared_ptr<BleSession> session;
    if (auto it = clientSessions_.find(peripheral); it != clientSessions_.end()) {
        session = it->second;
        clientSessions_.erase(it);
    }
    if (!session) {
        noteConnectionFailure(peripheral);
    } else {
        log().info("GATT client: disconnected from {} ({})", peripheral.toString(), errorText(error));
        failAllOutgoing(session);
        if (auto link = session->link) {
            failureCount_.erase(peripheral);
            retryAfter_.erase(peripheral);
            linkDied(link);
        } else {
            noteConnectionFailure(peripheral);
        }
    }
    restartScan();
}

void BleConnectionProvider::peripheralDidDiscoverServices(const BleUuid& peripheral,
                                                          const std::vector<BleUuid>& services,
                                                          const std::optional<BleError>& error) {
    if (!centralManager_) return;
    if (error) {
        log().error("GATT client: service discovery failed for {}: {}", peripheral.toString(), error->description);
        centralManager_->cancelPeripheralConnection(peripheral);
        return;
    }
    if (std::find(services.begin(), services.end(), BleConstants::serviceUUID()) != services.end()) {
        centralManager_->discoverCharacteristics(peripheral, BleConstants::serviceUUID(),
                                                 {BleConstants::txCharacteristicUUID(),
                                                  BleConstants::rxCharacteristicUUID()});
        return;
    }
    log().error("GATT client: {} has no Orbilane service; disconnecting", peripheral.toString());
    centralManager_->cancelPeripheralConnection(peripheral);
}

void BleConnectionProvider::peripheralDidDiscoverCharacteristics(const BleUuid& peripheral, const BleUuid& service,
                                                                 const std::vector<BleUuid>& characteristics,
                                                                 const std::optional<BleError>& error) {
    if (!centralManager_) return;
    if (error || service != BleConstants::serviceUUID()) {
        log().error("GATT client: characteristic discovery failed for {}: {}", peripheral.toString(),
                    error ? error->description : std::string("unexpected service ") + service.toString());
        centralManager_->cancelPeripheralConnection(peripheral);
        return;
    }
    const auto has = [&](const BleUuid& uuid) {
        return std::find(characteristics.begin(), characteristics.end(), uuid) != characteristics.end();
    };
    if (!has(BleConstants::txCharacteristicUUID()) || !has(BleConstants::rxCharacteristicUUID())) {
        log().error("GATT client: {} missing characteristics; disconnecting", peripheral.toString());
        centralManager_->cancelPeripheralConnection(peripheral);
        return;
    }
    if (!clientSessions_.count(peripheral)) {
        clientSessions_[peripheral] =
            BleSession::centralRole(peripheral, BleConstants::txCharacteristicUUID(), queue_->now());
        connectingPeripherals_.erase(peripheral);
    }
    centralManager_->setNotifyValue(peripheral, BleConstants::rxCharacteristicUUID(), true);
}

void BleConnectionProvider::peripheralDidUpdateNotificationState(const BleUuid& peripheral,
                                                                 const BleUuid& characteristic, bool notifying,
                                                                 const std::optional<BleError>& error) {
    if (characteristic != BleConstants::rxCharacteristicUUID()) return;
    if (!error && notifying) {
        auto it = clientSessions_.find(peripheral);
        if (it == clientSessions_.end()) return;
        auto session = it->second;
        if (session->identityCycleActive) return;
        log().info("GATT client: {} ready, sending identity", peripheral.toString());
        startIdentityCycle(session);
        return;
    }
    log().error("GATT client: could not subscribe to {}: {}", peripheral.toString(),
                error ? error->description : std::string("notifications are off"));
    clientSessions_.erase(peripheral);
    if (centralManager_) centralManager_->cancelPeripheralConnection(peripheral);
}

void BleConnectionProvider::peripheralDidUpdateValue(const BleUuid& peripheral, const BleUuid& characteristic,
                                                     const std::optional<std::string>& value,
                                                     const std::optional<BleError>& error) {
    if (characteristic != BleConstants::rxCharacteristicUUID() || error || !value) return;
    auto it = clientSessions_.find(peripheral);
    if (it == clientSessions_.end()) return;
    auto session = it->second;
    sessionReceived(session, *value);
}

void BleConnectionProvider::peripheralDidWriteValue(const BleUuid& peripheral, const BleUuid& characteristic,
                                                    const std::optional<BleError>& error) {
    if (characteristic != BleConstants::txCharacteristicUUID()) return;
    auto it = clientSessions_.find(peripheral);
    if (it == clientSessions_.end()) return;
    auto session = it->second;
    if (error) log().error("BLE chunk write to {} rejected: {}", peripheral.toString(), error->description);
    BleSession::Finished finished;
    session->centralChunkOutcome(!error, queue_->now(), finished);
    runCompletions(finished);
    pumpCentral(session);
}

void BleConnectionProvider::noteConnectionFailure(const BleUuid& id) {
    const int failures = ++failureCount_[id];
    const double delay =
        std::min(backOffBaseSeconds * std::pow(2.0, std::min(failures - 1, 5)), backOffMaximumSeconds);
    retryAfter_[id] = queue_->now() + seconds(delay);
    log().info("Backing off BLE peer {} for {}s after {} failed attempt(s)", id.toString(),
               static_cast<long>(delay), failures);
}

// MARK: - Peripheral role

void BleConnectionProvider::peripheralManagerDidUpdateState(BleManagerState state) {
    const bool tell = noteRadioState(peripheralStateLogged_, state);
    switch (state) {
        case BleManagerState::unsupported:
            logRadioState(tell, LogLevel::notice,
                          "This computer can't act as a BLE peripheral; it can still discover and connect to others, "
                          "but won't be discoverable itself");
            break;
        case BleManagerState::unauthorized:
            logRadioState(tell, LogLevel::error, "Bluetooth permission denied \u2014 BLE backend cannot advertise");
            break;
        case BleManagerState::poweredOn:
            log().info("BLE peripheral powered on");
            setupGattServer();
            break;
        case BleManagerState::unknown:
        case BleManagerState::resetting:
        case BleManagerState::poweredOff:
            break;
    }
}

void BleConnectionProvider::setupGattServer() {
    if (!started_ || !peripheralManager_ || peripheralManager_->state() != BleManagerState::poweredOn ||
        serviceAdded_) {
        return;
    }
    BleServiceDefinition service;
    service.uuid = BleConstants::serviceUUID();
    service.primary = true;
    service.characteristics.push_back(
        {BleConstants::txCharacteristicUUID(),
         BleCharacteristicDefinition::write | BleCharacteristicDefinition::writeWithoutResponse,
         BleCharacteristicDefinition::writeable});
    service.characteristics.push_back({BleConstants::rxCharacteristicUUID(), BleCharacteristicDefinition::notify,
                                       BleCharacteristicDefinition::readable});
    rxCharacteristic_ = BleConstants::rxCharacteristicUUID();
    // Set before the outcome is known: a repeated powered-on report must not publish twice.
    serviceAdded_ = true;
    peripheralManager_->addService(service);
}

void BleConnectionProvider::peripheralManagerDidAddService(const BleUuid&, const std::optional<BleError>& error) {
    if (error) {
        log().error("Failed to add BLE GATT service: {}", error->description);
        return;
    }
    log().info("GATT server started");
    startAdvertising(true);
}

void BleConnectionProvider::startAdvertising(bool includeName) {
    if (!started_ || !peripheralManager_ || peripheralManager_->state() != BleManagerState::poweredOn) return;
    BleAdvertisementData data;
    data.serviceUuids = {BleConstants::serviceUUID()};
    if (includeName) data.localName = config_->hostDeviceName();
    advertisingIncludesName_ = includeName;
    peripheralManager_->startAdvertising(data);
}

void BleConnectionProvider::peripheralManagerDidStartAdvertising(const std::optional<BleError>& error) {
    if (!error) {
        log().info("BLE advertising started");
        advertisingFailures_ = 0;
        return;
    }
    log().error("BLE advertising failed to start: {}", error->description);
    if (advertisingIncludesName_) {
        // The name may not fit into the advertisement.
        startAdvertising(false);
        return;
    }
    scheduleAdvertisingRetry();
}

void BleConnectionProvider::scheduleAdvertisingRetry() {
    // An adapter that cannot advertise must not keep the queue busy failing.
    ++advertisingFailures_;
    const double delay =
        std::min(advertisingBackOffBaseSeconds * std::pow(2.0, std::min(advertisingFailures_ - 1, 10)),
                 advertisingBackOffMaximumSeconds);
    log().info("Retrying BLE advertising in {}s", static_cast<long>(delay));
    if (advertisingRetry_) advertisingRetry_->cancel();
    advertisingRetry_ = queue_->postAfter(seconds(delay), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->advertisingRetry_.reset();
        self->startAdvertising(false);
    });
}

void BleConnectionProvider::peripheralManagerCentralDidSubscribe(const BleUuid& central,
                                                                 const BleUuid& characteristic) {
    if (characteristic != BleConstants::rxCharacteristicUUID()) return;
    auto& session = serverSessions_[central];
    if (!session) session = BleSession::peripheralRole(central, queue_->now());
    auto subscribed = session;
    log().info("GATT server: {} subscribed; pushing identity", central.toString());
    startIdentityCycle(subscribed);
}

void BleConnectionProvider::peripheralManagerCentralDidUnsubscribe(const BleUuid& central,
                                                                   const BleUuid& characteristic) {
    if (characteristic != BleConstants::rxCharacteristicUUID()) return;
    auto it = serverSessions_.find(central);
    if (it == serverSessions_.end()) return;
    auto session = it->second;
    serverSessions_.erase(it);
    log().info("GATT server: {} disconnected", central.toString());
    failAllOutgoing(session);
    if (auto link = session->link) linkDied(link);
}

void BleConnectionProvider::peripheralManagerDidReceiveWrite(const std::vector<BleWriteRequest>& requests) {
    if (requests.empty()) return;
    const auto carriesBytes = [](const BleWriteRequest& request) {
        return request.characteristic == BleConstants::txCharacteristicUUID() && request.value &&
               !request.value->empty();
    };
    // A long (prepared) write is refused whole, and the central learns of it: its write then
    // fails and its framing resynchronises instead of the frame losing bytes unnoticed.
    bool refused = false;
    for (const auto& request : requests) {
        if (!carriesBytes(request) || request.offset == 0) continue;
        log().error("Ignoring prepared write (offset {}, {} bytes) from {}", request.offset, request.value->size(),
                    request.central.toString());
        refused = true;
    }
    if (!refused) {
        for (const auto& request : requests) {
            if (!carriesBytes(request)) continue;
            auto& entry = serverSessions_[request.central];
            if (!entry) entry = BleSession::peripheralRole(request.central, queue_->now());
            auto session = entry;
            sessionReceived(session, *request.value);
        }
    }
    if (peripheralManager_) {
        peripheralManager_->respond(requests.front(), refused ? BleAttResult::invalidOffset : BleAttResult::success);
    }
}

void BleConnectionProvider::peripheralManagerIsReadyToUpdateSubscribers() {
    std::vector<std::shared_ptr<BleSession>> sessions;
    for (const auto& [id, session] : serverSessions_) sessions.push_back(session);
    for (const auto& session : sessions) {
        if (!session->notifyBlocked) continue;
        session->notifyBlocked = false;
        pumpPeripheral(session);
    }
}

// MARK: - Identity exchange

std::optional<std::string> BleConnectionProvider::buildIdentityData() const {
    auto identity = config_->hostCertificate();
    if (!identity || identity->certificate.der().empty()) {
        log().error("BLE: no host certificate available");
        return std::nullopt;
    }
    Json extra = Json::object();
    extra["certificate"] = base64Encode(identity->certificate.der());
    auto bytes = DataPacket::identityPacket(std::move(extra), *config_).serialize();
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::optional<Certificate> BleConnectionProvider::parseCertificate(const DataPacket& packet) const {
    if (!packet.body.is_object()) return std::nullopt;
    auto it = packet.body.find("certificate");
    if (it == packet.body.end() || !it->is_string()) return std::nullopt;
    std::string text = it->get<std::string>();
    removeAll(text, "-----BEGIN CERTIFICATE-----");
    removeAll(text, "-----END CERTIFICATE-----");
    auto der = base64Decode(text);
    if (!der) return std::nullopt;
    return Certificate::fromDER(*der);
}

bool BleConnectionProvider::contradictsPairedCertificate(const std::string& deviceId,
                                                         const Certificate& certificate) const {
    auto record = config_->deviceConfig(deviceId);
    if (!record->isPaired() || record->certificateName().empty()) return false;
    auto stored = record->certificate();
    return stored && stored->der() != certificate.der();
}

bool BleConnectionProvider::sessionIsLive(const std::shared_ptr<BleSession>& session) const {
    const auto& table = session->role == BleSession::Role::peripheral ? serverSessions_ : clientSessions_;
    auto it = table.find(session->peerId);
    return it != table.end() && it->second == session;
}

void BleConnectionProvider::startIdentityCycle(const std::shared_ptr<BleSession>& session) {
    if (session->identityCycleActive) return;
    session->identityCycleActive = true;
    session->identityAttempt = 0;
    identityAttemptTick(session);
}

void BleConnectionProvider::identityAttemptTick(const std::shared_ptr<BleSession>& session) {
    if (!started_ || !sessionIsLive(session) || !identityData_) {
        session->identityCycleActive = false;
        return;
    }
    ++session->identityAttempt;
    log().info("Sending identity to {} ({} bytes, {}, attempt {})", session->peerId.toString(),
               identityData_->size(), session->role == BleSession::Role::central ? "write" : "notify",
               session->identityAttempt);
    enqueue(*identityData_, session, nullptr);
    queue_->postAfter(identityRetryInterval,
                      [weak = weak_from_this(), weakSession = std::weak_ptr<BleSession>(session)] {
                          auto self = weak.lock();
                          auto session = weakSession.lock();
                          if (self && session) self->identityRetry(session);
                      });
}

void BleConnectionProvider::identityRetry(const std::shared_ptr<BleSession>& session) {
    if (!started_ || !sessionIsLive(session) || session->peerDeviceId) {
        session->identityCycleActive = false;
        return;
    }
    if (session->identityAttempt < identitySendsPerCycle) {
        log().error("No identity reply from {} yet; retrying", session->peerId.toString());
        identityAttemptTick(session);
        return;
    }
    log().error("Giving up on the BLE handshake with {}", session->peerId.toString());
    session->identityCycleActive = false;
    closeSessionConnection(session);
}

void BleConnectionProvider::handleMessage(const std::shared_ptr<BleSession>& session, const std::string& message) {
    if (session->ignored) return;
    if (!session->peerDeviceId) {
        handleHandshake(session, message);
        return;
    }
    const std::string peer = session->peerId.toString();
    auto packet = parseBlePacket(message, peer);
    if (!packet) {
        log().error("Could not deserialize BLE packet from {} ({} bytes)", peer, message.size());
        return;
    }
    std::shared_ptr<BleConnection> link = session->link;
    if (!link) {
        if (auto it = linksByDeviceId_.find(*session->peerDeviceId); it != linksByDeviceId_.end()) link = it->second;
    }
    if (link) {
        deliverToLink(link, {std::move(*packet)});
        return;
    }
    if (linkPendingDeviceIds_.count(*session->peerDeviceId)) {
        session->packetsAwaitingLink.push_back(std::move(*packet));
        return;
    }
    log().error("Packet on a link-less BLE session for {}; closing it to re-sync", *session->peerDeviceId);
    session->peerDeviceId.reset();
    closeSessionConnection(session);
}

void BleConnectionProvider::handleHandshake(const std::shared_ptr<BleSession>& session, const std::string& message) {
    const std::string peer = session->peerId.toString();
    auto packet = parseBlePacket(message, peer);
    if (!packet) {
        log().error("Could not deserialize BLE handshake message from {} ({} bytes)", peer, message.size());
        return;
    }
    auto deviceId = packet->getDeviceId();
    auto deviceName = packet->getDeviceName();
    if (packet->type != DataPacket::identityPacketType || !deviceId || !deviceName) {
        log().error("{} sent '{}' before any identity; connection is out of sync, closing it", peer, packet->type);
        closeSessionConnection(session);
        return;
    }
    const std::string id = deviceId.value();
    if (id == config_->hostDeviceId()) {
        log().error("BLE peer {} is ourselves; ignoring", peer);
        session->ignored = true;
        return;
    }
    auto certificate = parseCertificate(*packet);
    if (!certificate) {
        log().error("{} sent no usable certificate over BLE", id);
        return;
    }
    // Anyone may present a paired device's id; only its stored certificate speaks for it. Such
    // a session is closed before it can touch the device's link.
    if (contradictsPairedCertificate(id, *certificate)) {
        log().error("BLE peer {} claims paired device {} with a different certificate; closing it", peer, id);
        closeSessionConnection(session);
        return;
    }
    session->peerDeviceId = id;
    const bool peripheralRole = session->role == BleSession::Role::peripheral;

    if (auto it = linksByDeviceId_.find(id); it != linksByDeviceId_.end()) {
        auto existing = it->second;
        std::shared_ptr<BleSession> carrier;
        for (const auto& candidate : allSessions()) {
            if (candidate->link == existing) {
                carrier = candidate;
                break;
            }
        }
        if (carrier && queue_->now() - carrier->lastActivity <= deadLinkIdleTime) {
            log().info("Already linked to {} over BLE; routing this session to the existing link", id);
            if (peripheralRole) startIdentityCycle(session);
            return;
        }
        log().info("BLE link to {} looks dead; replacing it", id);
        linkDied(existing);
    }
    if (linkPendingDeviceIds_.count(id)) {
        if (peripheralRole) startIdentityCycle(session);
        return;
    }
    linkPendingDeviceIds_.insert(id);
    createLink(session, *packet, *certificate, id);
    if (peripheralRole) startIdentityCycle(session);
}

void BleConnectionProvider::createLink(const std::shared_ptr<BleSession>& session, const DataPacket& identity,
                                       const Certificate& certificate, const std::string& deviceId) {
    postToMain([weak = weak_from_this(), identity, certificate, deviceId,
                carrier = std::weak_ptr<BleSession>(session), generation = generation_] {
        auto self = weak.lock();
        if (!self) return;
        auto link = BleConnection::create(identity, certificate, self, self->config_, self->eventLoopGroup_);
        if (link) {
            if (auto delegate = self->delegate()) delegate->bleConnectionProviderDidCreateConnection(*self, link);
        }
        self->queue_->post([weak, link, deviceId, carrier, generation] {
            if (auto self = weak.lock()) self->linkCreated(link, deviceId, carrier, generation);
        });
    });
}

void BleConnectionProvider::linkCreated(const std::shared_ptr<BleConnection>& link, const std::string& deviceId,
                                        const std::weak_ptr<BleSession>& carrier, std::uint64_t generation) {
    if (generation != generation_ || !started_) {
        // Made for a run of the transport that has ended since: it has no session to carry it.
        if (link) {
            log().info("Closing BLE link to {}: the transport stopped while it was made", deviceId);
            postToMain([link] { link->markClosed(); });
        }
        return;
    }
    linkPendingDeviceIds_.erase(deviceId);
    if (!link) {
        log().error("Failed to create BLE connection for {}", deviceId);
        return;
    }
    const auto sessions = allSessions();
    const bool carried = std::any_of(sessions.begin(), sessions.end(), [&](const auto& session) {
        return session->peerDeviceId == deviceId;
    });
    if (!carried) {
        // Every session of the peer ended while the link was made; nothing could carry it.
        log().info("Closing BLE link to {}: its sessions ended while it was made", deviceId);
        postToMain([link] { link->markClosed(); });
        return;
    }
    linksByDeviceId_[deviceId] = link;
    if (auto session = carrier.lock()) session->link = link;
    log().info("BLE link established with {}", deviceId);
    for (const auto& session : sessions) {
        if (session->peerDeviceId != deviceId || session->packetsAwaitingLink.empty()) continue;
        auto packets = std::move(session->packetsAwaitingLink);
        session->packetsAwaitingLink.clear();
        deliverToLink(link, std::move(packets));
    }
}

void BleConnectionProvider::deliverToLink(const std::shared_ptr<BleConnection>& link, std::vector<DataPacket> packets) {
    postToMain([link, packets = std::move(packets)]() mutable {
        for (auto& packet : packets) link->handleIncomingPacket(std::move(packet));
    });
}

void BleConnectionProvider::linkDied(const std::shared_ptr<BleConnection>& link) {
    if (auto it = linksByDeviceId_.find(link->bleDeviceId()); it != linksByDeviceId_.end() && it->second == link) {
        linksByDeviceId_.erase(it);
    }
    for (const auto& session : allSessions()) {
        if (session->link == link) session->link.reset();
    }
    postToMain([link] { link->markClosed(); });
}

void BleConnectionProvider::closeSessionConnection(const std::shared_ptr<BleSession>& session) {
    failAllOutgoing(session);
    const bool live = sessionIsLive(session);
    if (session->role == BleSession::Role::peripheral) {
        if (live) serverSessions_.erase(session->peerId);
    } else {
        if (live) clientSessions_.erase(session->peerId);
        // A newer session of the same peripheral keeps its connection.
        if (session->peripheral && centralManager_ && (live || !clientSessions_.count(session->peerId))) {
            centralManager_->cancelPeripheralConnection(*session->peripheral);
        }
    }
    if (auto link = session->link) linkDied(link);
}

}  // namespace orbilane
