#pragma once
// The Bluetooth LE transport: links without TLS to peers in radio range.
//
// The host runs both GATT roles at once: as a central it scans for the Orbilane service,
// connects and subscribes; as a peripheral it publishes the service and advertises it. On
// each GATT connection (a BleSession) the two hosts exchange identities that carry their
// certificates; an accepted identity yields one BleConnection per peer device, made Open on
// the main thread and handed to the delegate. The setting "bleEnabled" (absent means on)
// switches the transport off and on again.
//
// Threads: everything of the transport runs on one serial queue (a strand on the transport's
// event loop, "org.zentrovia.Orbilane.ble"); link creation, packet delivery, the delegate
// call, write completions and link state changes run on the main queue. start(), stop(),
// restart(), write() and closeConnection() may be called from any thread.

#include "Core/Ble/BleSession.h"
#include "Core/Configuration/ConnectionConfiguration.h"
#include "Core/Network/EventLoopGroup.h"
#include "Core/Utils/LockedWeak.h"
#include "Platform/Bluetooth/BleBackend.h"
#include "Platform/Bluetooth/BleQueue.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class Connection;
class BleConnection;
class BleConnectionProvider;

class BleConnectionProviderDelegate {
public:
    virtual ~BleConnectionProviderDelegate() = default;
    // A new Open link, once the peer's identity has arrived; on the main queue.
    virtual void bleConnectionProviderDidCreateConnection(const BleConnectionProvider& provider,
                                                          const std::shared_ptr<Connection>& connection) = 0;
};

class BleConnectionProvider : public BleCentralManagerDelegate,
                              public BlePeripheralManagerDelegate,
                              public std::enable_shared_from_this<BleConnectionProvider> {
    struct Passkey {};

public:
    static constexpr const char* queueLabel = "org.zentrovia.Orbilane.ble";
    static constexpr const char* bleEnabledKey = "bleEnabled";

    // Timings; tests run them in virtual time.
    static constexpr std::chrono::seconds scanRestartInterval{30};
    static constexpr std::chrono::seconds connectWatchdog{12};
    static constexpr std::chrono::seconds identityRetryInterval{4};
    static constexpr int identitySendsPerCycle = 3;
    static constexpr std::chrono::seconds deadLinkIdleTime{20};
    static constexpr double backOffBaseSeconds = 3.0;
    static constexpr double backOffMaximumSeconds = 60.0;
    // Advertising that fails without the local name is retried after this, doubling.
    static constexpr double advertisingBackOffBaseSeconds = 5.0;
    static constexpr double advertisingBackOffMaximumSeconds = 300.0;

    struct Options {
        // The radio; none means BlueZ on the system bus.
        std::shared_ptr<BleBackend> backend;
        // The serial queue; none means a strand on the provider's event loop.
        std::shared_ptr<BleQueue> queue;
        // Where "bleEnabled" is read; none means the standard user defaults.
        std::shared_ptr<UserDefaults> userDefaults;
    };

    static std::shared_ptr<BleConnectionProvider> create(std::shared_ptr<ConnectionConfiguration> config,
                                                         Options options = {});
    BleConnectionProvider(Passkey, std::shared_ptr<ConnectionConfiguration> config, Options options);
    // Shuts the event loop down; links still held elsewhere keep their state.
    ~BleConnectionProvider() override;
    BleConnectionProvider(const BleConnectionProvider&) = delete;
    BleConnectionProvider& operator=(const BleConnectionProvider&) = delete;

    std::string description() const { return "<BleConnectionProvider>"; }

    std::shared_ptr<BleConnectionProviderDelegate> delegate() const;
    void setDelegate(std::weak_ptr<BleConnectionProviderDelegate> delegate);

    // Starts the transport unless "bleEnabled" is false (it then starts when the setting
    // turns on) or there is no host certificate.
    void start();
    // Stops the transport: scans, advertising, every session and link; queued writes fail.
    void stop();
    void restart();

    // Queues one framed message on a session of the device. The completion runs once on the
    // main queue: true when the whole message went out, false when it could not be queued or
    // was dropped.
    void write(std::string bytes, const std::string& deviceId, std::function<void(bool)> completion);
    // Forgets the link and closes the sessions that carry it, and the device's other sessions
    // unless they serve a newer link.
    void closeConnection(const std::shared_ptr<BleConnection>& link);

    const std::shared_ptr<EventLoopGroup>& eventLoopGroup() const { return eventLoopGroup_; }
    const std::shared_ptr<BleQueue>& queue() const { return queue_; }

    // ---- Central role (radio callbacks, on the queue)
    void centralManagerDidUpdateState(BleManagerState state) override;
    void centralManagerDidDiscover(const BleUuid& peripheral, const std::optional<std::string>& peripheralName,
                                   const BleAdvertisement& advertisement, int rssi) override;
    void centralManagerDidConnect(const BleUuid& peripheral) override;
    void centralManagerDidFailToConnect(const BleUuid& peripheral, const BleError& error) override;
    void centralManagerDidDisconnect(const BleUuid& peripheral, const std::optional<BleError>& error) override;
    void peripheralDidDiscoverServices(const BleUuid& peripheral, const std::vector<BleUuid>& services,
                                       const std::optional<BleError>& error) override;
    void peripheralDidDiscoverCharacteristics(const BleUuid& peripheral, const BleUuid& service,
                                              const std::vector<BleUuid>& characteristics,
                                              const std::optional<BleError>& error) override;
    void peripheralDidUpdateNotificationState(const BleUuid& peripheral, const BleUuid& characteristic,
                                              bool notifying, const std::optional<BleError>& error) override;
    void peripheralDidUpdateValue(const BleUuid& peripheral, const BleUuid& characteristic,
                                  const std::optional<std::string>& value,
                                  const std::optional<BleError>& error) override;
    void peripheralDidWriteValue(const BleUuid& peripheral, const BleUuid& characteristic,
                                 const std::optional<BleError>& error) override;

    // ---- Peripheral role (radio callbacks, on the queue)
    void peripheralManagerDidUpdateState(BleManagerState state) override;
    void peripheralManagerDidAddService(const BleUuid& service, const std::optional<BleError>& error) override;
    void peripheralManagerDidStartAdvertising(const std::optional<BleError>& error) override;
    void peripheralManagerCentralDidSubscribe(const BleUuid& central, const BleUuid& characteristic) override;
    void peripheralManagerCentralDidUnsubscribe(const BleUuid& central, const BleUuid& characteristic) override;
    void peripheralManagerDidReceiveWrite(const std::vector<BleWriteRequest>& requests) override;
    void peripheralManagerIsReadyToUpdateSubscribers() override;
    // Records a radio state of one role; true when it differs from the last one logged.
    static bool noteRadioState(std::optional<BleManagerState>& logged, BleManagerState state);
    // Told at `level` when `tell`, else at debug level.
    static void logRadioState(bool tell, LogLevel level, std::string_view message);

    // What the transport holds, read on the queue (tests and diagnostics).
    struct Snapshot {
        bool started = false;
        std::size_t clientSessions = 0;
        std::size_t serverSessions = 0;
        std::size_t links = 0;
        std::size_t pendingLinks = 0;
        std::size_t connectingPeripherals = 0;
        std::map<BleUuid, int> failureCount;
        bool serviceAdded = false;
    };
    Snapshot snapshot() const;

private:
    using SessionTable = std::map<BleUuid, std::shared_ptr<BleSession>>;

    void startTransport();
    void stopTransport();
    void observeSetting();
    bool settingAllowsStart() const;

    // Central role
    void startScan();
    void restartScan();
    void startScanRestartTimer();
    void connectWatchdogFired(const BleUuid& id, std::uint64_t dial);
    void noteConnectionFailure(const BleUuid& id);

    // Peripheral role
    void setupGattServer();
    void startAdvertising(bool includeName);
    void scheduleAdvertisingRetry();

    // Sessions and framing
    void enqueue(std::string data, const std::shared_ptr<BleSession>& session, std::function<void(bool)> completion);
    void pumpCentral(const std::shared_ptr<BleSession>& session);
    void pumpPeripheral(const std::shared_ptr<BleSession>& session);
    void failAllOutgoing(const std::shared_ptr<BleSession>& session);
    void sessionReceived(const std::shared_ptr<BleSession>& session, std::string_view data);

    // Identity exchange and links
    void handleMessage(const std::shared_ptr<BleSession>& session, const std::string& message);
    void handleHandshake(const std::shared_ptr<BleSession>& session, const std::string& message);
    void createLink(const std::shared_ptr<BleSession>& session, const DataPacket& identity,
                    const Certificate& certificate, const std::string& deviceId);
    void linkCreated(const std::shared_ptr<BleConnection>& link, const std::string& deviceId,
                     const std::weak_ptr<BleSession>& carrier, std::uint64_t generation);
    void deliverToLink(const std::shared_ptr<BleConnection>& link, std::vector<DataPacket> packets);
    void linkDied(const std::shared_ptr<BleConnection>& link);
    void closeSessionConnection(const std::shared_ptr<BleSession>& session);
    void startIdentityCycle(const std::shared_ptr<BleSession>& session);
    void identityAttemptTick(const std::shared_ptr<BleSession>& session);
    void identityRetry(const std::shared_ptr<BleSession>& session);
    bool sessionIsLive(const std::shared_ptr<BleSession>& session) const;
    std::optional<std::string> buildIdentityData() const;
    std::optional<Certificate> parseCertificate(const DataPacket& packet) const;
    // True when the device is paired and `certificate` is not the one stored at pairing.
    bool contradictsPairedCertificate(const std::string& deviceId, const Certificate& certificate) const;

    std::vector<std::shared_ptr<BleSession>> allSessions() const;
    void postToMain(std::function<void()> fn) const;

    const std::shared_ptr<ConnectionConfiguration> config_;
    const std::shared_ptr<EventLoopGroup> eventLoopGroup_;
    const std::shared_ptr<BleQueue> queue_;
    std::shared_ptr<BleBackend> backend_;
    const std::shared_ptr<UserDefaults> userDefaults_;

    LockedWeak<BleConnectionProviderDelegate> delegate_;

    // Whether the owner wants the transport running; the setting may still keep it off.
    std::atomic<bool> wanted_{false};
    ObserverToken settingObservation_;
    std::mutex settingMutex_;
    std::optional<bool> lastSetting_;

    // ---- Queue only
    std::shared_ptr<BleCentralManager> centralManager_;
    std::shared_ptr<BlePeripheralManager> peripheralManager_;
    std::optional<BleUuid> rxCharacteristic_;
    bool serviceAdded_ = false;
    bool started_ = false;
    // The last radio state of each role that was logged; kept over restarts.
    std::optional<BleManagerState> centralStateLogged_;
    std::optional<BleManagerState> peripheralStateLogged_;
    // Counts starts, so a link created for an earlier run is not taken into a later one.
    std::uint64_t generation_ = 0;
    SessionTable clientSessions_;
    SessionTable serverSessions_;
    std::map<std::string, std::shared_ptr<BleConnection>> linksByDeviceId_;
    std::set<std::string> linkPendingDeviceIds_;
    std::set<BleUuid> connectingPeripherals_;
    // Counts dials per peripheral, so a watchdog only judges its own dial.
    std::map<BleUuid, std::uint64_t> dialSequence_;
    std::map<BleUuid, BleQueue::Clock::time_point> retryAfter_;
    std::map<BleUuid, int> failureCount_;
    std::shared_ptr<ScheduledCall> scanRestartTimer_;
    std::optional<std::string> identityData_;
    bool advertisingIncludesName_ = false;
    int advertisingFailures_ = 0;
    std::shared_ptr<ScheduledCall> advertisingRetry_;
};

}  // namespace orbilane
