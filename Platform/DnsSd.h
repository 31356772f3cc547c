#pragma once
// DNS service discovery: browse for a service type, resolve a service to an address and
// register a service instance. One process-wide backend serves them: Avahi over the system bus
// in the programs, a simulated network in unit tests. Every handler runs on the queue given at
// start, never on a backend thread.

#include "Platform/MainQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orbilane {

// DNS-SD error codes, numbered as in the dns_sd interface so that logs read the same
// everywhere; backends map their own errors onto them.
namespace DnsSdErrorCode {
inline constexpr std::int32_t noError = 0;
inline constexpr std::int32_t unknown = -65537;
inline constexpr std::int32_t noSuchName = -65538;
inline constexpr std::int32_t noMemory = -65539;
inline constexpr std::int32_t badParam = -65540;
inline constexpr std::int32_t badState = -65542;
inline constexpr std::int32_t nameConflict = -65548;
inline constexpr std::int32_t invalid = -65549;
inline constexpr std::int32_t serviceNotRunning = -65563;
inline constexpr std::int32_t timeout = -65568;
}  // namespace DnsSdErrorCode

struct DnsSdFailure {
    std::int32_t code = DnsSdErrorCode::unknown;
    std::string message;

    // "<message> (<code>)".
    std::string description() const;
};

enum class DnsSdIpFamily { any, ipv4, ipv6 };

// A service instance as a browser reports it.
struct DnsSdServiceEndpoint {
    std::string name;
    std::string type;
    std::string domain;
    int interfaceIndex = 0;  // 0: any
    std::string interfaceName;
    DnsSdIpFamily family = DnsSdIpFamily::any;  // the record's family, for resolving it

    bool operator==(const DnsSdServiceEndpoint&) const = default;
};

// A host and port, as a resolved connection reports its remote end.
struct DnsSdHostPortEndpoint {
    enum class HostKind { ipv4, ipv6, name };
    HostKind kind = HostKind::ipv4;
    std::string host;  // numeric text for addresses; an IPv6 link-local one carries "%scope"
    std::uint16_t port = 0;

    bool operator==(const DnsSdHostPortEndpoint&) const = default;
};

using DnsSdEndpoint = std::variant<DnsSdServiceEndpoint, DnsSdHostPortEndpoint>;

// "name.type.domain" (with "%interface" when known) or "host:port".
std::string describe(const DnsSdEndpoint& endpoint);

// A TXT record built item by item, with the dns_sd builder's rules: a key is printable ASCII
// without '=', and one item (key, '=', value) holds at most 255 bytes.
class DnsSdTxtRecord {
public:
    struct Item {
        std::string key;
        std::optional<std::string> value;  // none: the key alone, without '='

        bool operator==(const Item&) const = default;
    };

    DnsSdTxtRecord() = default;
    // From the strings of a received record ("key=value" or "key"), in record order.
    static DnsSdTxtRecord fromStrings(const std::vector<std::string>& strings);

    // Adds the item, or replaces the value of an item with the same key in place. Returns
    // DnsSdErrorCode::invalid, and changes nothing, for an illegal key or an item too long.
    std::int32_t setValue(std::string_view key, std::optional<std::string_view> value);

    const std::vector<Item>& items() const { return items_; }
    // The value of `key`; none when the key is absent or has no value.
    std::optional<std::string> value(std::string_view key) const;
    // The strings of the record, in order ("key=value" or "key").
    std::vector<std::string> strings() const;

    bool operator==(const DnsSdTxtRecord&) const = default;

private:
    std::vector<Item> items_;
};

struct DnsSdBrowseResult {
    DnsSdEndpoint endpoint;
    std::optional<DnsSdTxtRecord> txt;  // none while not known

    bool operator==(const DnsSdBrowseResult&) const = default;
};

struct DnsSdBrowseChange {
    enum class Kind { added, changed, removed, identical };
    Kind kind = Kind::added;
    DnsSdBrowseResult result;               // added, removed; the new result when changed
    std::optional<DnsSdBrowseResult> old;   // changed only
};

enum class DnsSdBrowserState { setup, ready, waiting, failed, cancelled };

struct DnsSdBrowserStateUpdate {
    DnsSdBrowserState state = DnsSdBrowserState::setup;
    std::optional<DnsSdFailure> error;  // waiting and failed
};

// A browser for one service type in one domain. Handlers run on the queue given to start();
// once cancel() has returned on that queue only the final `cancelled` state follows.
class DnsSdBrowser {
public:
    using StateHandler = std::function<void(const DnsSdBrowserStateUpdate&)>;
    using ChangesHandler = std::function<void(const std::vector<DnsSdBrowseChange>&)>;

    virtual ~DnsSdBrowser() = default;
    virtual void start(std::shared_ptr<MainQueue> queue, StateHandler stateHandler, ChangesHandler changesHandler) = 0;
    // Idempotent; safe from any thread.
    virtual void cancel() = 0;
};

enum class DnsSdConnectionState { setup, preparing, waiting, ready, failed, cancelled };

struct DnsSdConnectionStateUpdate {
    DnsSdConnectionState state = DnsSdConnectionState::setup;
    std::optional<DnsSdFailure> error;
};

// A datagram connection to a service endpoint; it sends nothing and exists to have the
// service resolved to an address. Same handler rules as the browser.
class DnsSdConnection {
public:
    using StateHandler = std::function<void(const DnsSdConnectionStateUpdate&)>;

    virtual ~DnsSdConnection() = default;
    virtual void start(std::shared_ptr<MainQueue> queue, StateHandler stateHandler) = 0;
    virtual void cancel() = 0;
    // The remote end of the connection's current path: none before it is ready or without a
    // path.
    virtual std::optional<DnsSdEndpoint> remoteEndpoint() const = 0;
};

struct DnsSdServiceRegistration {
    std::string name;
    std::string type;
    std::string domain;
    std::optional<std::string> host;  // none: this machine's host name
    std::uint16_t port = 0;
    int interfaceIndex = 0;  // 0: all
    bool includePeerToPeer = false;
    DnsSdTxtRecord txt;
};

// A held registration. After deallocate() has returned on the registration's queue no
// callback follows.
class DnsSdRegistration {
public:
    virtual ~DnsSdRegistration() = default;
    // Withdraws the service. Idempotent; safe from any thread.
    virtual void deallocate() = 0;
};

struct DnsSdRegisterResult {
    std::shared_ptr<DnsSdRegistration> registration;  // none on failure
    std::int32_t error = DnsSdErrorCode::noError;
};

class DnsSdBackend {
public:
    // Called on the registration's queue with an error code (noError once the service is
    // established), the registered name and domain.
    using RegisterCallback = std::function<void(std::int32_t error, const std::string& name, const std::string& domain)>;

    virtual ~DnsSdBackend() = default;

    // A serial queue for one user of discovery: its own thread in the programs.
    virtual std::shared_ptr<MainQueue> makeQueue(const std::string& label) = 0;
    virtual std::shared_ptr<DnsSdBrowser> makeBrowser(const std::string& type, const std::string& domain,
                                                      bool includePeerToPeer) = 0;
    virtual std::shared_ptr<DnsSdConnection> makeConnection(const DnsSdServiceEndpoint& endpoint) = 0;
    // Registers at once; errors known at once come back in the result, later ones through the
    // callback on `queue`.
    virtual DnsSdRegisterResult registerService(const DnsSdServiceRegistration& service,
                                                std::shared_ptr<MainQueue> queue, RegisterCallback callback) = 0;

    // The process-wide backend: the Avahi one unless replaced.
    static std::shared_ptr<DnsSdBackend> shared();
    // Replaces it (tests); none puts the Avahi one back. Users keep the backend they took.
    static void setShared(std::shared_ptr<DnsSdBackend> backend);
};

// Delivery of a handle's callbacks to its user's queue, for backends: what is posted runs only
// while the handle (`Owner`, with a `delivery()` accessor) lives and is not cancelled.
class DnsSdQueueDelivery {
public:
    // Returns false once cancelled.
    bool begin(std::shared_ptr<MainQueue> queue) {
        std::lock_guard lock(mutex_);
        if (cancelled_ || queue_) return false;
        queue_ = std::move(queue);
        return true;
    }
    // Marks cancelled; returns the queue when it had one and was not cancelled before.
    std::shared_ptr<MainQueue> cancel() {
        std::lock_guard lock(mutex_);
        if (cancelled_) return nullptr;
        cancelled_ = true;
        return std::move(queue_);
    }
    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // Posts `fn` to run on the queue while `owner` lives and is not cancelled.
    template <class Owner, class Fn>
    void post(const std::weak_ptr<Owner>& owner, Fn fn) {
        std::shared_ptr<MainQueue> queue;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || !queue_) return;
            queue = queue_;
        }
        queue->post([owner, fn = std::move(fn)] {
            auto self = owner.lock();
            if (!self || self->delivery().isCancelled()) return;
            fn(*self);
        });
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<MainQueue> queue_;
    bool cancelled_ = false;
};

}  // namespace orbilane
