#include "Platform/DnsSdAvahi.h"

#include "Platform/Log.h"
#include "Platform/SerialQueue.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <net/if.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

// Threads: Avahi objects are touched only with the poll lock held: on the poll thread inside
// Avahi's callbacks (which run with the lock held), elsewhere through PollLock. Every Avahi call
// made for a user (making and freeing clients, browsers, resolvers and entry groups) may wait on
// the system bus for as long as its time-out, so none runs on the user's thread: they run in
// order on the backend's thread of calls, and what they find goes to the user's queue like every
// other event. Callbacks never call user code: they post to the user's queue, and the posted call
// checks that its object is alive and not cancelled, so nothing runs after a cancel on that
// queue. Avahi callbacks get raw pointers to objects that free their Avahi side (under the lock,
// on the thread of calls) before they are destroyed: the handle a user holds lets go of its
// object only through a cancel, whose freeing call keeps the object alive until it has run.

namespace orbilane {

namespace {

const Logger& log() {
    return Logger::network();
}

std::int32_t codeFromAvahi(int error) {
    switch (error) {
        case AVAHI_OK: return DnsSdErrorCode::noError;
        case AVAHI_ERR_NO_DAEMON:
        case AVAHI_ERR_DISCONNECTED:
        case AVAHI_ERR_DBUS_ERROR:
        case AVAHI_ERR_NO_NETWORK: return DnsSdErrorCode::serviceNotRunning;
        case AVAHI_ERR_COLLISION: return DnsSdErrorCode::nameConflict;
        case AVAHI_ERR_NO_MEMORY: return DnsSdErrorCode::noMemory;
        case AVAHI_ERR_BAD_STATE: return DnsSdErrorCode::badState;
        case AVAHI_ERR_TIMEOUT: return DnsSdErrorCode::timeout;
        case AVAHI_ERR_NOT_FOUND: return DnsSdErrorCode::noSuchName;
        case AVAHI_ERR_INVALID_HOST_NAME:
        case AVAHI_ERR_INVALID_DOMAIN_NAME:
        case AVAHI_ERR_INVALID_RECORD:
        case AVAHI_ERR_INVALID_SERVICE_NAME:
        case AVAHI_ERR_INVALID_SERVICE_TYPE:
        case AVAHI_ERR_INVALID_PORT:
        case AVAHI_ERR_INVALID_KEY:
        case AVAHI_ERR_INVALID_ADDRESS:
        case AVAHI_ERR_INVALID_INTERFACE:
        case AVAHI_ERR_INVALID_PROTOCOL:
        case AVAHI_ERR_INVALID_FLAGS:
        case AVAHI_ERR_INVALID_ARGUMENT:
        case AVAHI_ERR_INVALID_SERVICE_SUBTYPE: return DnsSdErrorCode::badParam;
        default: return DnsSdErrorCode::unknown;
    }
}

DnsSdFailure failureFromAvahi(int error) {
    return DnsSdFailure{codeFromAvahi(error), avahi_strerror(error)};
}

AvahiIfIndex avahiInterface(int index) {
    return index > 0 ? index : AVAHI_IF_UNSPEC;
}

AvahiProtocol avahiProtocol(DnsSdIpFamily family) {
    switch (family) {
        case DnsSdIpFamily::ipv4: return AVAHI_PROTO_INET;
        case DnsSdIpFamily::ipv6: return AVAHI_PROTO_INET6;
        case DnsSdIpFamily::any: return AVAHI_PROTO_UNSPEC;
    }
    return AVAHI_PROTO_UNSPEC;
}

DnsSdIpFamily familyFromAvahi(AvahiProtocol protocol) {
    if (protocol == AVAHI_PROTO_INET) return DnsSdIpFamily::ipv4;
    if (protocol == AVAHI_PROTO_INET6) return DnsSdIpFamily::ipv6;
    return DnsSdIpFamily::any;
}

// The interface's name in our own network namespace; empty when it has none here.
std::string interfaceName(AvahiIfIndex index) {
    if (index <= 0) return {};
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) return {};
    return name;
}

// A received record's list holds its strings in record order.
DnsSdTxtRecord txtFromAvahi(AvahiStringList* list) {
    std::vector<std::string> strings;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                             avahi_string_list_get_size(item));
    }
    return DnsSdTxtRecord::fromStrings(strings);
}

std::optional<DnsSdHostPortEndpoint> endpointFromAvahi(const AvahiAddress* address, std::uint16_t port,
                                                       AvahiIfIndex interface) {
    if (address == nullptr) return std::nullopt;
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (avahi_address_snprint(text, sizeof text, address) == nullptr) return std::nullopt;
    DnsSdHostPortEndpoint endpoint;
    endpoint.port = port;
    endpoint.host = text;
    if (address->proto == AVAHI_PROTO_INET) {
        endpoint.kind = DnsSdHostPortEndpoint::HostKind::ipv4;
    } else if (address->proto == AVAHI_PROTO_INET6) {
        endpoint.kind = DnsSdHostPortEndpoint::HostKind::ipv6;
        // A link-local address is usable only with its interface.
        const auto* bytes = address->data.ipv6.address;
        if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) {
            const std::string name = interfaceName(interface);
            endpoint.host += "%" + (name.empty() ? std::to_string(interface) : name);
        }
    } else {
        return std::nullopt;
    }
    return endpoint;
}

// Something made on the shared client that must hear when the client dies or the server's
// state changes. Called on the poll thread with the lock held.
class ClientUser {
public:
    virtual ~ClientUser() = default;
    // The client is gone and with it every Avahi object made on it: forget them.
    virtual void clientFailed(const DnsSdFailure& failure) = 0;
    virtual void serverStateChanged(AvahiClient*, AvahiClientState) {}
};

class AvahiBackend final : public DnsSdBackend, public std::enable_shared_from_this<AvahiBackend> {
public:
    AvahiBackend();
    ~AvahiBackend() override;
    AvahiBackend(const AvahiBackend&) = delete;
    AvahiBackend& operator=(const AvahiBackend&) = delete;

    std::shared_ptr<MainQueue> makeQueue(const std::string& label) override {
        return std::make_shared<SerialQueue>(label);
    }
    std::shared_ptr<DnsSdBrowser> makeBrowser(const std::string& type, const std::string& domain,
                                              bool includePeerToPeer) override;
    std::shared_ptr<DnsSdConnection> makeConnection(const DnsSdServiceEndpoint& endpoint) override;
    DnsSdRegisterResult registerService(const DnsSdServiceRegistration& service, std::shared_ptr<MainQueue> queue,
                                        RegisterCallback callback) override;

    // Holds the poll lock for a scope, unless already on the poll thread (which holds it).
    class PollLock {
    public:
        explicit PollLock(AvahiBackend& backend)
            : poll_(backend.onPollThread() ? nullptr : backend.poll_) {
            if (poll_ != nullptr) avahi_threaded_poll_lock(poll_);
        }
        ~PollLock() {
            if (poll_ != nullptr) avahi_threaded_poll_unlock(poll_);
        }
        PollLock(const PollLock&) = delete;
        PollLock& operator=(const PollLock&) = delete;

    private:
        AvahiThreadedPoll* poll_;
    };

    bool onPollThread() const { return pollThread_.load() == std::this_thread::get_id(); }

    // The connected client, connecting first when there is none; null with `error` set when the
    // daemon cannot be reached. With the lock held, not on the poll thread.
    AvahiClient* client(int& error);
    // With the lock held.
    void addUser(ClientUser* user) { users_.push_back(user); }
    void removeUser(ClientUser* user) { std::erase(users_, user); }

    // Runs `fn` on the thread of calls, after the calls posted before.
    void call(std::function<void()> fn) { calls_->post(std::move(fn)); }

private:
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);

    AvahiThreadedPoll* poll_ = nullptr;
    bool pollRunning_ = false;
    std::atomic<std::thread::id> pollThread_{};
    // With the lock:
    AvahiClient* client_ = nullptr;
    std::vector<AvahiClient*> deadClients_;  // failed in a callback, freed later outside one
    std::vector<ClientUser*> users_;
    bool unreachableLogged_ = false;
    // Last, so that it goes first: its thread may still be in a call that needs the rest.
    std::shared_ptr<SerialQueue> calls_ = std::make_shared<SerialQueue>("org.zentrovia.dnssd.calls");
};

// The handle a user gets for a browser, connection or registration: the same object, whose
// release runs `end` (its cancel), which frees its Avahi side on the thread of calls.
template <class Interface, class Object>
std::shared_ptr<Interface> userHandle(std::shared_ptr<Object> object, void (Object::*end)()) {
    Object* raw = object.get();
    return std::shared_ptr<Interface>(raw, [object = std::move(object), end](Interface*) mutable {
        ((*object).*end)();
        object.reset();
    });
}

AvahiBackend::AvahiBackend() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
        log().error("DNS-SD: cannot make the Avahi event loop");
        return;
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
        log().error("DNS-SD: cannot start the Avahi event loop");
        return;
    }
    pollRunning_ = true;
    // Learn the poll thread's id from a timeout that fires there at once.
    struct Probe {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
        AvahiBackend* backend = nullptr;
        const AvahiPoll* api = nullptr;
    };
    auto probe = std::make_shared<Probe>();
    probe->backend = this;
    probe->api = avahi_threaded_poll_get(poll_);
    avahi_threaded_poll_lock(poll_);
    struct timeval now {};
    AvahiTimeout* timeout = probe->api->timeout_new(
        probe->api, avahi_elapse_time(&now, 0, 0),
        [](AvahiTimeout* fired, void* userdata) {
            auto* probe = static_cast<Probe*>(userdata);
            probe->backend->pollThread_.store(std::this_thread::get_id());
            probe->api->timeout_free(fired);
            std::lock_guard lock(probe->mutex);
            probe->ran = true;
            probe->done.notify_all();
        },
        probe.get());
    avahi_threaded_poll_unlock(poll_);
    // Without it PollLock cannot tell the poll thread, where nothing takes it anyway.
    if (timeout == nullptr) return;
    std::unique_lock lock(probe->mutex);
    probe->done.wait(lock, [&] { return probe->ran; });
}

AvahiBackend::~AvahiBackend() {
    calls_.reset();
    if (poll_ == nullptr) return;
    if (pollRunning_) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);
    for (auto* dead : deadClients_) avahi_client_free(dead);
    avahi_threaded_poll_free(poll_);
}

AvahiClient* AvahiBackend::client(int& error) {
    if (!pollRunning_) {
        error = AVAHI_ERR_NO_MEMORY;
        return nullptr;
    }
    for (auto* dead : deadClients_) avahi_client_free(dead);
    deadClients_.clear();
    if (client_ != nullptr) return client_;
    error = AVAHI_OK;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), clientCallback, this, &error);
    if (client_ == nullptr) {
        if (!unreachableLogged_) {
            log().notice("DNS-SD: avahi-daemon not reachable on the system bus: {}", avahi_strerror(error));
            unreachableLogged_ = true;
        }
        return nullptr;
    }
    unreachableLogged_ = false;
    log().info("DNS-SD: connected to {}", avahi_client_get_version_string(client_));
    return client_;
}

void AvahiBackend::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiBackend*>(userdata);
    // Calls made while avahi_client_new() runs come before the client is ours; it reports a
    // failure there through its result.
    if (client != self->client_) return;
    if (state == AVAHI_CLIENT_FAILURE) {
        const int error = avahi_client_errno(client);
        log().notice("DNS-SD: lost avahi-daemon: {}", avahi_strerror(error));
        self->client_ = nullptr;
        self->deadClients_.push_back(client);
        auto users = std::move(self->users_);
        self->users_.clear();
        const auto failure = failureFromAvahi(error);
        for (auto* user : users) user->clientFailed(failure);
        return;
    }
    auto users = self->users_;
    for (auto* user : users) user->serverStateChanged(client, state);
}

class AvahiBrowser final : public DnsSdBrowser, public ClientUser, public std::enable_shared_from_this<AvahiBrowser> {
public:
    AvahiBrowser(std::shared_ptr<AvahiBackend> backend, std::string type, std::string domain)
        : backend_(std::move(backend)), type_(std::move(type)), domain_(std::move(domain)) {}

    void start(std::shared_ptr<MainQueue> queue, StateHandler stateHandler, ChangesHandler changesHandler) override {
        {
            std::lock_guard lock(handlersMutex_);
            stateHandler_ = std::move(stateHandler);
            changesHandler_ = std::move(changesHandler);
        }
        if (!delivery_.begin(std::move(queue))) return;
        backend_->call([self = shared_from_this()] { self->open(); });
    }

    void cancel() override {
        auto queue = delivery_.cancel();
        backend_->call([self = shared_from_this()] {
            AvahiBackend::PollLock lock(*self->backend_);
            self->freeAvahiObjects();
        });
        StateHandler handler;
        {
            std::lock_guard lock(handlersMutex_);
            handler = std::move(stateHandler_);
            changesHandler_ = nullptr;
        }
        if (queue && handler) {
            queue->post([handler = std::move(handler)] { handler({DnsSdBrowserState::cancelled, std::nullopt}); });
        }
    }

    void clientFailed(const DnsSdFailure& failure) override {
        // The client freed our browser and resolvers with itself.
        browser_ = nullptr;
        items_.clear();
        deliverState({DnsSdBrowserState::failed, failure});
    }

    DnsSdQueueDelivery& delivery() { return delivery_; }

private:
    struct Item {
        AvahiBrowser* owner = nullptr;
        DnsSdServiceEndpoint endpoint;
        AvahiServiceResolver* resolver = nullptr;  // reads the TXT record, and watches it
        bool reported = false;
        std::optional<DnsSdTxtRecord> txt;

        DnsSdBrowseResult result() const { return DnsSdBrowseResult{endpoint, txt}; }
    };
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string>;

    // On the thread of calls.
    void open() {
        if (delivery_.isCancelled()) return;
        AvahiBackend::PollLock lock(*backend_);
        int error = AVAHI_OK;
        AvahiClient* client = backend_->client(error);
        if (client != nullptr) {
            browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                                 domain_.c_str(), AvahiLookupFlags(0), browseCallback, this);
            if (browser_ == nullptr) error = avahi_client_errno(client);
        }
        if (browser_ == nullptr) {
            deliverState({DnsSdBrowserState::failed, failureFromAvahi(error)});
            return;
        }
        backend_->addUser(this);
        deliverState({DnsSdBrowserState::ready, std::nullopt});
    }

    // With the lock.
    void freeAvahiObjects() {
        for (auto& [key, item] : items_) {
            if (item->resolver != nullptr) avahi_service_resolver_free(item->resolver);
        }
        items_.clear();
        if (browser_ != nullptr) {
            avahi_service_browser_free(browser_);
            browser_ = nullptr;
            backend_->removeUser(this);
        }
    }

    void deliverState(DnsSdBrowserStateUpdate update) {
        delivery_.post(weak_from_this(), [update = std::move(update)](AvahiBrowser& self) {
            StateHandler handler;
            {
                std::lock_guard lock(self.handlersMutex_);
                handler = self.stateHandler_;
            }
            if (handler) handler(update);
        });
    }

    void deliverChange(DnsSdBrowseChange change) {
        delivery_.post(weak_from_this(), [change = std::move(change)](AvahiBrowser& self) {
            ChangesHandler handler;
            {
                std::lock_guard lock(self.handlersMutex_);
                handler = self.changesHandler_;
            }
            if (handler) handler({change});
        });
    }

    static void browseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                               AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowser*>(userdata);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                Key key{interface, protocol, name, domain};
                if (self->items_.count(key) != 0) return;
                auto item = std::make_unique<Item>();
                item->owner = self;
                item->endpoint = DnsSdServiceEndpoint{name, type, domain, interface, interfaceName(interface),
                                                      familyFromAvahi(protocol)};
                // Results carry their TXT record: read it before reporting the service.
                item->resolver = avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface,
                                                            protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                                            AvahiLookupFlags(0), txtCallback, item.get());
                if (item->resolver == nullptr) {
                    item->reported = true;
                    self->deliverChange({DnsSdBrowseChange::Kind::added, item->result(), std::nullopt});
                }
                self->items_.emplace(std::move(key), std::move(item));
                return;
            }
            case AVAHI_BROWSER_REMOVE: {
                auto found = self->items_.find(Key{interface, protocol, name, domain});
                if (found == self->items_.end()) return;
                auto& item = *found->second;
                if (item.resolver != nullptr) avahi_service_resolver_free(item.resolver);
                if (item.reported) self->deliverChange({DnsSdBrowseChange::Kind::removed, item.result(), std::nullopt});
                self->items_.erase(found);
                return;
            }
            case AVAHI_BROWSER_FAILURE:
                self->deliverState({DnsSdBrowserState::failed,
                                    failureFromAvahi(avahi_client_errno(avahi_service_browser_get_client(browser)))});
                return;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
            case AVAHI_BROWSER_ALL_FOR_NOW: return;
        }
    }

    static void txtCallback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                            const char*, const char*, const char*, const char*, const AvahiAddress*, std::uint16_t,
                            AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto* item = static_cast<Item*>(userdata);
        auto* self = item->owner;
        if (event == AVAHI_RESOLVER_FOUND) {
            auto record = txtFromAvahi(txt);
            if (!item->reported) {
                item->reported = true;
                item->txt = std::move(record);
                self->deliverChange({DnsSdBrowseChange::Kind::added, item->result(), std::nullopt});
            } else if (item->txt != record) {
                auto old = item->result();
                item->txt = std::move(record);
                self->deliverChange({DnsSdBrowseChange::Kind::changed, item->result(), std::move(old)});
            }
            return;
        }
        // Not readable now: report the service without its record.
        avahi_service_resolver_free(resolver);
        item->resolver = nullptr;
        if (!item->reported) {
            item->reported = true;
            self->deliverChange({DnsSdBrowseChange::Kind::added, item->result(), std::nullopt});
        }
    }

    std::shared_ptr<AvahiBackend> backend_;
    const std::string type_;
    const std::string domain_;
    DnsSdQueueDelivery delivery_;
    std::mutex handlersMutex_;
    StateHandler stateHandler_;
    ChangesHandler changesHandler_;
    // With the poll lock:
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, std::unique_ptr<Item>> items_;
};

class AvahiConnection final : public DnsSdConnection, public ClientUser,
                              public std::enable_shared_from_this<AvahiConnection> {
public:
    AvahiConnection(std::shared_ptr<AvahiBackend> backend, DnsSdServiceEndpoint endpoint)
        : backend_(std::move(backend)), endpoint_(std::move(endpoint)) {}

    void start(std::shared_ptr<MainQueue> queue, StateHandler stateHandler) override {
        {
            std::lock_guard lock(mutex_);
            handler_ = std::move(stateHandler);
        }
        if (!delivery_.begin(std::move(queue))) return;
        backend_->call([self = shared_from_this()] { self->open(); });
    }

    void cancel() override {
        auto queue = delivery_.cancel();
        backend_->call([self = shared_from_this()] {
            AvahiBackend::PollLock lock(*self->backend_);
            self->freeResolver();
        });
        StateHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = std::move(handler_);
        }
        if (queue && handler) {
            queue->post([handler = std::move(handler)] { handler({DnsSdConnectionState::cancelled, std::nullopt}); });
        }
    }

    std::optional<DnsSdEndpoint> remoteEndpoint() const override {
        std::lock_guard lock(mutex_);
        if (!remote_) return std::nullopt;
        return DnsSdEndpoint(*remote_);
    }

    void clientFailed(const DnsSdFailure& failure) override {
        resolver_ = nullptr;
        deliver({DnsSdConnectionState::failed, failure});
    }

    DnsSdQueueDelivery& delivery() { return delivery_; }

private:
    // On the thread of calls.
    void open() {
        if (delivery_.isCancelled()) return;
        AvahiBackend::PollLock lock(*backend_);
        int error = AVAHI_OK;
        AvahiClient* client = backend_->client(error);
        if (client != nullptr) {
            resolver_ = avahi_service_resolver_new(
                client, avahiInterface(endpoint_.interfaceIndex), avahiProtocol(endpoint_.family),
                endpoint_.name.c_str(), endpoint_.type.c_str(), endpoint_.domain.c_str(), AVAHI_PROTO_UNSPEC,
                AvahiLookupFlags(0), resolveCallback, this);
            if (resolver_ == nullptr) error = avahi_client_errno(client);
        }
        if (resolver_ == nullptr) {
            deliver({DnsSdConnectionState::failed, failureFromAvahi(error)});
            return;
        }
        backend_->addUser(this);
        deliver({DnsSdConnectionState::preparing, std::nullopt});
    }

    // With the lock.
    void freeResolver() {
        if (resolver_ == nullptr) return;
        avahi_service_resolver_free(resolver_);
        resolver_ = nullptr;
        backend_->removeUser(this);
    }

    void deliver(DnsSdConnectionStateUpdate update) {
        delivery_.post(weak_from_this(), [update = std::move(update)](AvahiConnection& self) {
            StateHandler handler;
            {
                std::lock_guard lock(self.mutex_);
                handler = self.handler_;
            }
            if (handler) handler(update);
        });
    }

    static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                                const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                                AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiConnection*>(userdata);
        const int error =
            event == AVAHI_RESOLVER_FOUND ? AVAHI_OK : avahi_client_errno(avahi_service_resolver_get_client(resolver));
        // One answer is all a connection needs.
        self->freeResolver();
        if (event != AVAHI_RESOLVER_FOUND) {
            self->deliver({DnsSdConnectionState::failed, failureFromAvahi(error)});
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->remote_ = endpointFromAvahi(address, port, interface);
        }
        self->deliver({DnsSdConnectionState::ready, std::nullopt});
    }

    std::shared_ptr<AvahiBackend> backend_;
    const DnsSdServiceEndpoint endpoint_;
    DnsSdQueueDelivery delivery_;
    mutable std::mutex mutex_;
    StateHandler handler_;
    std::optional<DnsSdHostPortEndpoint> remote_;
    // With the poll lock:
    AvahiServiceResolver* resolver_ = nullptr;
};

class AvahiRegistration final : public DnsSdRegistration, public ClientUser,
                                public std::enable_shared_from_this<AvahiRegistration> {
public:
    AvahiRegistration(std::shared_ptr<AvahiBackend> backend, DnsSdServiceRegistration service,
                      DnsSdBackend::RegisterCallback callback)
        : backend_(std::move(backend)), service_(std::move(service)), callback_(std::move(callback)) {}

    // Registers on the thread of calls; a failure comes through the callback.
    void begin(std::shared_ptr<MainQueue> queue) {
        delivery_.begin(std::move(queue));
        backend_->call([self = shared_from_this()] {
            if (self->delivery_.isCancelled()) return;
            if (const int error = self->open(); error != AVAHI_OK) {
                log().debug("DNS-SD: registering {} failed: {}", self->service_.name, avahi_strerror(error));
                self->deliver(codeFromAvahi(error));
            }
        });
    }

    void deallocate() override {
        delivery_.cancel();
        backend_->call([self = shared_from_this()] {
            AvahiBackend::PollLock lock(*self->backend_);
            if (self->group_ != nullptr) {
                avahi_entry_group_free(self->group_);
                self->group_ = nullptr;
                self->backend_->removeUser(self.get());
            }
        });
        std::lock_guard lock(mutex_);
        callback_ = nullptr;
    }

    void clientFailed(const DnsSdFailure& failure) override {
        group_ = nullptr;
        deliver(failure.code);
    }

    void serverStateChanged(AvahiClient*, AvahiClientState state) override {
        if (group_ == nullptr) return;
        if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            // The host name is changing: withdraw, and register again once it is settled.
            if (committed_) avahi_entry_group_reset(group_);
            committed_ = false;
        } else if (state == AVAHI_CLIENT_S_RUNNING && !committed_) {
            const int error = addAndCommit();
            if (error != AVAHI_OK) deliver(codeFromAvahi(error));
        }
    }

    DnsSdQueueDelivery& delivery() { return delivery_; }

private:
    // An Avahi error code, or AVAHI_OK; on the thread of calls.
    int open() {
        AvahiBackend::PollLock lock(*backend_);
        int error = AVAHI_OK;
        AvahiClient* client = backend_->client(error);
        if (client == nullptr) return error;
        group_ = avahi_entry_group_new(client, groupCallback, this);
        if (group_ == nullptr) return avahi_client_errno(client);
        // While the server sets up its host name, the service waits for it to run.
        if (avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) {
            error = addAndCommit();
            if (error != AVAHI_OK) {
                avahi_entry_group_free(group_);
                group_ = nullptr;
                return error;
            }
        }
        backend_->addUser(this);
        return AVAHI_OK;
    }

    // With the lock.
    int addAndCommit() {
        // A list built by adding in record order goes on the wire in that order.
        AvahiStringList* txt = nullptr;
        for (const auto& text : service_.txt.strings()) {
            txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        }
        int error = avahi_entry_group_add_service_strlst(
            group_, avahiInterface(service_.interfaceIndex), AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            service_.name.c_str(), service_.type.c_str(), service_.domain.c_str(),
            service_.host ? service_.host->c_str() : nullptr, service_.port, txt);
        avahi_string_list_free(txt);
        if (error == AVAHI_OK) error = avahi_entry_group_commit(group_);
        committed_ = error == AVAHI_OK;
        return error;
    }

    void deliver(std::int32_t code) {
        delivery_.post(weak_from_this(), [code](AvahiRegistration& self) {
            DnsSdBackend::RegisterCallback callback;
            {
                std::lock_guard lock(self.mutex_);
                callback = self.callback_;
            }
            if (callback) callback(code, self.service_.name, self.service_.domain);
        });
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiRegistration*>(userdata);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: self->deliver(DnsSdErrorCode::noError); return;
            case AVAHI_ENTRY_GROUP_COLLISION: self->deliver(DnsSdErrorCode::nameConflict); return;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->deliver(codeFromAvahi(avahi_client_errno(avahi_entry_group_get_client(group))));
                return;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: return;
        }
    }

    std::shared_ptr<AvahiBackend> backend_;
    const DnsSdServiceRegistration service_;
    DnsSdQueueDelivery delivery_;
    std::mutex mutex_;
    DnsSdBackend::RegisterCallback callback_;
    // With the poll lock:
    AvahiEntryGroup* group_ = nullptr;
    bool committed_ = false;
};

std::shared_ptr<DnsSdBrowser> AvahiBackend::makeBrowser(const std::string& type, const std::string& domain, bool) {
    // Avahi has no peer-to-peer interfaces to include.
    return userHandle<DnsSdBrowser>(std::make_shared<AvahiBrowser>(shared_from_this(), type, domain),
                                    &AvahiBrowser::cancel);
}

std::shared_ptr<DnsSdConnection> AvahiBackend::makeConnection(const DnsSdServiceEndpoint& endpoint) {
    return userHandle<DnsSdConnection>(std::make_shared<AvahiConnection>(shared_from_this(), endpoint),
                                       &AvahiConnection::cancel);
}

DnsSdRegisterResult AvahiBackend::registerService(const DnsSdServiceRegistration& service,
                                                  std::shared_ptr<MainQueue> queue, RegisterCallback callback) {
    auto registration = std::make_shared<AvahiRegistration>(shared_from_this(), service, std::move(callback));
    registration->begin(std::move(queue));
    return DnsSdRegisterResult{userHandle<DnsSdRegistration>(std::move(registration), &AvahiRegistration::deallocate),
                               DnsSdErrorCode::noError};
}

}  // namespace

std::shared_ptr<DnsSdBackend> makeAvahiDnsSdBackend() {
    return std::make_shared<AvahiBackend>();
}

}  // namespace orbilane
