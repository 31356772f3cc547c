#pragma once
// The relay transport: links to paired peers through a relay server. While "relayEnabled" is
// on, the provider keeps the host registered with the relay in "relayHost", accepts the dials
// of paired peers after checking their pairing proof, dials the paired devices that have no
// LAN or relay link, and turns each joined relay socket into a relay link. It runs the link
// through the identity exchange and TLS and hands it, once Open, to its delegate. Switching
// "relayEnabled" off ends the registration and closes every relay link at once.
//
// The control protocol is one JSON object per line over plain blocking sockets; the
// functions that speak it are static members below and report failures as RelayControlError.
// The provider's own work runs on blocking threads (control, dial, ping, one per dial or
// accept) that stop() ends and joins.

#include "Core/Link/Connection.h"
#include "Core/Relay/RelayControlError.h"
#include "Core/Utils/Json.h"
#include "Core/Utils/LockedWeak.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {

class Configuration;
class Connection;
class RelayConnectionProvider;

class RelayConnectionProviderDelegate {
public:
    virtual ~RelayConnectionProviderDelegate() = default;
    // An Open relay link; on the main queue.
    virtual void relayConnectionProviderDidCreateConnection(const RelayConnectionProvider& provider,
                                                            const std::shared_ptr<Connection>& connection) = 0;
    // The device ids to dial, in order; called on the main thread (the dial thread waits for it).
    virtual std::vector<std::string> relayConnectionProviderDialCandidates(const RelayConnectionProvider& provider) = 0;
};

// Intervals and limits of the provider; tests shorten them.
struct RelayTiming {
    std::chrono::milliseconds settingPollInterval{5000};
    std::chrono::milliseconds dialInterval{20000};
    std::chrono::milliseconds pingInterval{30000};
    std::chrono::milliseconds initialBackoff{3000};
    std::chrono::milliseconds maxBackoff{60000};
    std::chrono::milliseconds controlReceiveTimeout{90000};
    // Waiting for "ok" on a dialling or accepting socket.
    std::chrono::milliseconds pipeReceiveTimeout{30000};
    // A relay that stops reading fails a write after this long instead of blocking it.
    std::chrono::milliseconds sendTimeout{30000};
    // Dials and accepts in progress at once; an "incoming" beyond it is not accepted.
    std::size_t maxPipesInProgress = 32;
    // Told each pause before the control thread connects again.
    std::function<void(std::chrono::milliseconds)> backoffObserver;
};

// Hooks through which an owner keeps track of the sockets a connect opens, so that it can
// shut them down from another thread. `track` false refuses the socket.
struct RelaySocketOptions {
    std::chrono::milliseconds sendTimeout{30000};
    std::function<bool(int fd)> track;
    std::function<void(int fd)> untrack;
};

class RelayConnectionProvider : public ConnectionDelegate,
                                public std::enable_shared_from_this<RelayConnectionProvider> {
public:
    using Milliseconds = std::chrono::milliseconds;

    enum class PreferenceKey { enabled, host };
    static const char* key(PreferenceKey key);
    static constexpr const char* enabledKey = "relayEnabled";
    static constexpr const char* hostKey = "relayHost";

    // There is no public relay: the built-in endpoint cannot resolve, so a user who switches
    // the relay on must name a relay of their own in "relayHost".
    static constexpr const char* defaultHost = "relay.orbilane.invalid:1790";
    static constexpr std::size_t maxControlLineLength = 8192;
    static constexpr Milliseconds channelReceiveTimeout{45000};

    using Timing = RelayTiming;
    using SocketOptions = RelaySocketOptions;

    // ---- The control protocol. Every call blocks.

    // The endpoint in force: "relayHost" when present and not empty, else defaultHost.
    static std::string hostString(const UserDefaults& settings);
    static std::string hostString();

    // A connected TCP socket to `endpoint` ("host:port", split at the last colon); the caller
    // owns and closes it. Nothing stays open on failure.
    static RelayResult<int> connectToRelay(const std::string& endpoint, const SocketOptions& options = {});
    static RelayResult<int> connectToRelay();
    // One message as one line. A message the JSON writer refuses writes nothing.
    static RelayResult<void> writeControlLine(int fd, const Json& message);
    static RelayResult<Json> readControlLine(int fd);
    // Reads until "ok" (success) or "error" (fails with its reason, or "relay error").
    static RelayResult<void> awaitOk(int fd);
    // SO_RCVTIMEO; zero means none.
    static void setReceiveTimeout(int fd, Milliseconds timeout);
    // A confirmed channel socket joined to `token`, with no receive time-out; the caller owns
    // and closes it. On failure nothing stays open.
    static RelayResult<int> openChannel(const std::string& token, const std::string& endpoint,
                                        Milliseconds receiveTimeout = channelReceiveTimeout);
    static RelayResult<int> openChannel(const std::string& token);

    // The pairing proof for one device: SHA-256 over the DER certificates of the host and the
    // paired device, the lower device id's first, as 64 lower-case hex digits. None unless the
    // device is paired with a stored certificate and the host has its identity.
    static std::optional<std::string> pairAuth(const ConnectionConfiguration& config, const std::string& deviceId);

    // ---- The provider.

    // `settings` holds "relayEnabled", "relayHost" and the relay policy's switches.
    static std::shared_ptr<RelayConnectionProvider> create(std::shared_ptr<ConnectionConfiguration> config,
                                                           std::shared_ptr<UserDefaults> settings,
                                                           Timing timing = {});
    // With the configuration's own user defaults as settings.
    static std::shared_ptr<RelayConnectionProvider> create(std::shared_ptr<Configuration> config,
                                                           Timing timing = {});
    // Stops and joins the threads when stop() was not called.
    ~RelayConnectionProvider() override;
    RelayConnectionProvider(const RelayConnectionProvider&) = delete;
    RelayConnectionProvider& operator=(const RelayConnectionProvider&) = delete;

    std::string description() const { return "<RelayConnectionProvider>"; }

    std::shared_ptr<RelayConnectionProviderDelegate> delegate() const;
    void setDelegate(std::weak_ptr<RelayConnectionProviderDelegate> delegate);

    // Starts the control and dial threads; once.
    void start();
    // Ends the current control connection; the control thread connects again after its pause.
    void restart();
    // Ends every thread and joins it, and closes the links still setting up. Neither start()
    // nor restart() does anything afterwards. Never from a relay thread.
    void stop();
    // Registered with the relay.
    bool isOnline() const { return registered_.load(); }

    std::size_t pendingConnectionCount() const;

    // ConnectionDelegate, for the links this provider made while they set up; main queue.
    void connectionDidSwitchToState(const std::shared_ptr<Connection>& connection, Connection::State state) override;
    void connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                 bool uploadedPayload) override;
    void connectionDidReadPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet) override;
    void connectionCapacityChanged(const std::shared_ptr<Connection>&) override {}

private:
    // A link made from a joined socket, until it opens or closes.
    struct PendingLink {
        std::shared_ptr<Connection> connection;
        std::optional<std::string> dialTarget;    // dialling side: the device dialled
        std::optional<std::string> acceptedFrom;  // accepting side: the "from" whose proof passed
        bool identityWritten = false;
    };

    // Sockets being connected or waiting for "ok", so stop() can shut them down. A socket is
    // shut down only while it is in the set, and leaves the set before it is closed, so a
    // descriptor number the system hands out again is never touched.
    class SocketSet {
    public:
        bool track(int fd);
        void untrack(int fd);
        void close(int fd);
        void shutdownAll();

    private:
        std::mutex mutex_;
        std::set<int> fds_;
        bool stopped_ = false;
    };

    // The provider's threads: each marks itself done, finished ones are joined when the next
    // starts, and joinAll() ends the set.
    class ThreadSet {
    public:
        bool spawn(std::function<void()> body);
        void joinAll();

    private:
        struct Entry {
            std::thread thread;
            std::shared_ptr<std::atomic<bool>> done;
        };
        std::mutex mutex_;
        std::list<Entry> threads_;
        bool closed_ = false;
    };

    RelayConnectionProvider(std::shared_ptr<ConnectionConfiguration> config, std::shared_ptr<UserDefaults> settings,
                            Timing timing);

    // Connects with `options`, writes `request` and waits up to `receiveTimeout` for "ok": the
    // confirmed socket, with no receive time-out. On failure the socket is untracked and closed.
    static RelayResult<int> openConfirmed(const std::string& endpoint, const SocketOptions& options,
                                          const Json& request, Milliseconds receiveTimeout);
    // The "reason" of an "error" message, or `absent` when it has no string reason.
    static std::string errorReason(const Json& message, const char* absent);

    bool relayEnabled() const;
    std::string endpoint() const;
    SocketOptions socketOptions();
    // Waits up to `duration`; false once the provider is stopping. `until` ends the wait early.
    bool pause(Milliseconds duration, const std::function<bool()>& until = nullptr);
    void wakeAll();

    void controlLoop();
    // Registers on `fd` and serves it until it fails or the provider stops.
    RelayResult<void> runControlConnection(int fd, Milliseconds& backoff);
    void pingLoop(std::uint64_t generation);
    void handleIncoming(const Json& message);
    void dialLoop();
    std::optional<std::vector<std::string>> fetchDialCandidates();
    void acceptPipe(const std::string& token, const std::string& from);
    // True when the dial became a link.
    bool dialPipe(const std::string& deviceId);
    void dialEnded(const std::optional<std::string>& dialTarget);
    bool claimPipeSlot();
    void releasePipeSlot();
    void adopt(int fd, std::optional<std::string> dialTarget, std::optional<std::string> acceptedFrom);
    void startDialledLink(const std::shared_ptr<Connection>& connection, const std::string& deviceId);
    // Ends the control connection (restart) and, when the relay was switched off, every link.
    void relaySettingChanged();
    void closeRelayLinks();

    std::optional<PendingLink> pendingLink(const Connection* connection) const;
    void setIdentityWritten(const Connection* connection);
    std::optional<PendingLink> takePending(const Connection* connection);
    void failInit(const std::shared_ptr<Connection>& connection, const std::string& why);

    const std::shared_ptr<ConnectionConfiguration> config_;
    const std::shared_ptr<UserDefaults> settings_;
    const Timing timing_;
    const std::shared_ptr<EventLoopGroup> eventLoopGroup_;

    LockedWeak<RelayConnectionProviderDelegate> delegate_;
    ObserverToken settingObservation_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> registered_{false};

    // The control connection: its descriptor and generation change together under this lock;
    // the descriptor is swapped out before the control thread closes it.
    mutable std::mutex controlMutex_;
    int controlFd_ = -1;
    std::atomic<std::uint64_t> generation_{0};

    std::mutex waitMutex_;
    std::condition_variable wake_;
    bool settingKick_ = false;  // the relay was switched on: the control thread looks at once

    std::mutex dialingMutex_;
    std::set<std::string> dialing_;
    std::size_t pipesInProgress_ = 0;
    // Counts ended dials; candidates read before an end may name a device that is linked now.
    std::uint64_t dialsEnded_ = 0;

    mutable std::mutex pendingMutex_;
    std::map<const Connection*, PendingLink> pendingConnections_;
    std::vector<std::weak_ptr<Connection>> handedOver_;

    SocketSet sockets_;
    ThreadSet threads_;
};

}  // namespace orbilane
