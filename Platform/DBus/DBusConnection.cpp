#include "Platform/DBus/DBusConnection.h"

#include "Platform/DBus/DBusWire.h"
#include "Platform/Log.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace orbilane {

namespace {

const Logger& log() { return Logger::general(); }

constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";

DBusError closedError() { return {DBusError::disconnected, "The D-Bus connection is closed"}; }

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }
std::string orEmpty(const char* text) { return text ? text : ""; }

// A pending call's answer: runs the callback once, where the caller asked. Whatever drops the
// call unanswered (a closed connection, work dropped at close) answers it with closedError
// through the destructor.
class CallState {
public:
    CallState(std::shared_ptr<MainQueue> queue, std::function<void(DBusReply)> done)
        : queue_(std::move(queue)), done_(std::move(done)) {}
    ~CallState() { finish(unexpected(closedError())); }
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;

    void finish(DBusReply reply) {
        if (finished_.exchange(true)) return;
        auto done = std::move(done_);
        if (!done) return;
        if (queue_) {
            queue_->post([done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
        } else {
            done(std::move(reply));
        }
    }

private:
    std::shared_ptr<MainQueue> queue_;
    std::function<void(DBusReply)> done_;
    std::atomic<bool> finished_{false};
};

// A registered handler (of signals, of the connection's loss); `active` turns false the moment
// its registration ends, so no call of it starts after that.
template <class... Args>
struct HandlerContext {
    std::shared_ptr<MainQueue> queue;
    std::function<void(const Args&...)> handler;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);

    void run(const Args&... args) const {
        if (!active->load()) return;
        if (queue) {
            queue->post([handler = handler, active = active, args...] {
                if (active->load()) handler(args...);
            });
        } else {
            auto fn = handler;  // the handler may end its own registration
            fn(args...);
        }
    }
};
using SignalContext = HandlerContext<DBusSignal>;
using DisconnectContext = HandlerContext<>;

DBusReply replyOf(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr)) return unexpected(dbusErrorOf(sd_bus_message_get_error(reply)));
    std::vector<DBusValue> values;
    if (const int r = readDBusValues(reply, values); r < 0) {
        return unexpected(DBusError{DBusError::invalidArgs, std::string("The reply could not be read: ") + std::strerror(-r)});
    }
    return values;
}

// A value in a match rule: it's is 'it'\''s' (the quote ends, an escaped quote, it opens again).
std::string quoted(const std::string& value) {
    std::string text = "'";
    for (char c : value) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

}  // namespace

std::string DBusMatch::rule() const {
    std::string text = "type='signal'";
    const auto add = [&](const char* key, const std::string& value) {
        if (!value.empty()) text += std::string(",") + key + "=" + quoted(value);
    };
    add("sender", sender);
    add("path", path);
    add("interface", interface);
    add("member", member);
    if (arg0) text += ",arg0=" + quoted(*arg0);
    return text;
}

// ---- The bus thread and everything sd-bus; sd-bus objects never leave this thread.

namespace {
thread_local const DBusConnection::Bus* currentBus = nullptr;
}

struct DBusConnection::Bus : std::enable_shared_from_this<DBusConnection::Bus> {
    explicit Bus(sd_bus* connection) : bus(connection), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Bus() {
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        if (bus) sd_bus_flush_close_unref(bus);
        if (wakeFd >= 0) ::close(wakeFd);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // ---- Any thread

    bool post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex);
            if (!accepting) return false;
            work.push_back(std::move(fn));
        }
        wake();
        return true;
    }

    // Runs fn on the bus thread and waits for it; at once when already there. False when the
    // thread ended before running it.
    bool runSync(const std::function<void()>& fn) {
        if (isCurrent()) {
            fn();
            return true;
        }
        struct Waiter {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            bool ran = false;
        };
        // Signals the waiter when the posted closure is gone, whether it ran or was dropped.
        struct Signal {
            explicit Signal(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
            Signal(const Signal&) = delete;
            Signal& operator=(const Signal&) = delete;
            std::shared_ptr<Waiter> waiter;
            ~Signal() {
                std::lock_guard lock(waiter->mutex);
                waiter->finished = true;
                waiter->done.notify_all();
            }
        };
        auto waiter = std::make_shared<Waiter>();
        auto signal = std::make_shared<Signal>(waiter);
        if (!post([signal = std::move(signal), &fn] {
                fn();
                signal->waiter->ran = true;
            })) {
            return false;
        }
        std::unique_lock lock(waiter->mutex);
        waiter->done.wait(lock, [&] { return waiter->finished; });
        return waiter->ran;
    }

    // Runs fn at once on the bus thread, else queues it there; what runs on the bus thread keeps
    // its order.
    void runOrPost(std::function<void()> fn) {
        if (isCurrent()) {
            fn();
        } else {
            post(std::move(fn));
        }
    }

    void stop() {
        stopping.store(true);
        wake();
        if (isCurrent()) return;  // the loop ends after the current callback
        std::lock_guard lock(joinMutex);
        if (thread.joinable()) thread.join();
    }

    bool isCurrent() const { return currentBus == this; }

    void wake() {
        const std::uint64_t one = 1;
        (void)!write(wakeFd, &one, sizeof(one));
    }

    // ---- The thread

    static void run(const std::shared_ptr<Bus>& self) {
        currentBus = self.get();
        self->loop();
        self->shutdown();
        currentBus = nullptr;
    }

    void loop() {
        bool live = true;
        while (!stopping.load()) {
            runWork();
            if (stopping.load()) break;
            // A batch of messages at a time, so a flood of signals does not starve queued work.
            int r = 0;
            for (int round = 0; live && !stopping.load() && round < 64; ++round) {
                if ((r = sd_bus_process(bus, nullptr)) <= 0) break;
            }
            if (live && r < 0) {
                live = false;
                lost(r);
                continue;
            }
            if (live && !greeted && sd_bus_is_ready(bus) > 0) greet();
            if (r > 0) continue;  // more waiting: queued work first, then on without polling
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (live) {
                fds[1].fd = sd_bus_get_fd(bus);
                const int events = sd_bus_get_events(bus);
                fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
                std::uint64_t until = 0;
                if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                    const std::uint64_t now = monotonicMicroseconds();
                    timeout = until > now ? static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60000))
                                          : 0;
                }
            }
            poll(fds, live ? 2 : 1, timeout);
            if (fds[0].revents & POLLIN) {
                std::uint64_t value = 0;
                (void)!read(wakeFd, &value, sizeof(value));
            }
        }
    }

    void runWork() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(work);
        }
        for (auto& fn : batch) fn();
    }

    void greet() {
        greeted = true;
        const char* name = nullptr;
        sd_bus_get_unique_name(bus, &name);
        std::lock_guard lock(startMutex);
        startState = StartState::ready;
        uniqueName = orEmpty(name);
        started.notify_all();
    }

    void failStart(DBusError error) {
        std::lock_guard lock(startMutex);
        if (startState != StartState::waiting) return;
        startState = StartState::failed;
        startError = std::move(error);
        started.notify_all();
    }

    // The bus dropped us. sd-bus has answered the calls that waited with errors by now.
    void lost(int r) {
        connected.store(false);
        failStart(dbusErrorOfErrno(r));
        if (greeted) log().error("D-Bus: the bus closed the connection: {}", std::strerror(-r));
        const auto handlers = disconnectHandlers;
        for (const auto& [id, context] : handlers) context->run();
    }

    // Last work, then every call, registration and held invocation goes; then the bus.
    void shutdown() {
        std::deque<std::function<void()>> last;
        {
            std::lock_guard lock(mutex);
            accepting = false;
            last.swap(work);
        }
        for (auto& fn : last) fn();
        last.clear();
        connected.store(false);
        failStart(closedError());

        auto pending = std::move(calls);
        calls.clear();
        for (auto& [id, call] : pending) sd_bus_slot_unref(call.slot);
        for (auto& [id, call] : pending) call.state->finish(unexpected(closedError()));
        pending.clear();
        for (auto& [id, entry] : registered) {
            for (auto* slot : entry.slots) sd_bus_slot_unref(slot);
        }
        registered.clear();
        exported.clear();
        disconnectHandlers.clear();
        for (auto& [id, message] : invocations) sd_bus_message_unref(message);
        invocations.clear();
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }

    // ---- Calls

    struct PendingCall {
        Bus* owner = nullptr;
        std::uint64_t id = 0;
        sd_bus_slot* slot = nullptr;
        std::shared_ptr<CallState> state;
    };

    void send(const DBusMethodCall& call, std::shared_ptr<CallState> state) {
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus, &message, orNull(call.destination), call.path.c_str(),
                                               orNull(call.interface), call.member.c_str());
        if (r >= 0) r = appendDBusValues(message, call.args);
        if (r >= 0 && !call.allowAutoStart) r = sd_bus_message_set_auto_start(message, 0);
        if (r < 0) {
            sd_bus_message_unref(message);
            state->finish(unexpected(dbusErrorOfErrno(r)));
            return;
        }
        const std::uint64_t id = nextId++;
        auto& pending = calls[id];
        pending.owner = this;
        pending.id = id;
        pending.state = state;
        r = sd_bus_call_async(bus, &pending.slot, message, onReply, &pending,
                              static_cast<std::uint64_t>(call.timeout.count()) * 1000u);
        sd_bus_message_unref(message);
        if (r < 0) {
            calls.erase(id);
            state->finish(unexpected(r == -ENOTCONN || r == -ECONNRESET ? closedError() : dbusErrorOfErrno(r)));
        }
    }

    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* pending = static_cast<PendingCall*>(userdata);
        Bus* self = pending->owner;
        auto it = self->calls.find(pending->id);
        if (it == self->calls.end()) return 0;
        auto state = std::move(it->second.state);
        sd_bus_slot* slot = it->second.slot;
        self->calls.erase(it);
        sd_bus_slot_unref(slot);  // sd-bus holds the running slot until the callback returns
        state->finish(replyOf(reply));
        return 0;
    }

    // ---- Signals

    void emit(const DBusSignal& signal) {
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_signal(bus, &message, signal.path.c_str(), signal.interface.c_str(),
                                          signal.member.c_str());
        if (r >= 0) r = appendDBusValues(message, signal.args);
        if (r >= 0 && !signal.destination.empty()) r = sd_bus_message_set_destination(message, signal.destination.c_str());
        if (r >= 0) r = sd_bus_send(bus, message, nullptr);
        sd_bus_message_unref(message);
        if (r < 0) {
            log().error("D-Bus: could not emit {}.{} on {}: {}", signal.interface, signal.member, signal.path,
                        std::strerror(-r));
        }
    }

    void addMatch(std::uint64_t id, const std::string& rule, std::shared_ptr<SignalContext> context) {
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_add_match_async(bus, &slot, rule.c_str(), onSignal, onMatchInstalled, context.get());
        if (r < 0) {
            log().error("D-Bus: could not subscribe to {}: {}", rule, std::strerror(-r));
            return;
        }
        registered[id] = Registered{{slot}, {std::move(context)}, {}};
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        const auto* context = static_cast<SignalContext*>(userdata);
        if (!context->active->load()) return 0;
        DBusSignal signal{orEmpty(sd_bus_message_get_path(message)), orEmpty(sd_bus_message_get_interface(message)),
                          orEmpty(sd_bus_message_get_member(message)), {},
                          orEmpty(sd_bus_message_get_destination(message)),
                          orEmpty(sd_bus_message_get_sender(message))};
        if (const int r = readDBusValues(message, signal.args); r < 0) {
            log().error("D-Bus: dropped {}.{} from {} that could not be read: {}", signal.interface, signal.member,
                        signal.sender, std::strerror(-r));
            return 0;
        }
        context->run(signal);
        return 0;
    }

    static int onMatchInstalled(sd_bus_message* reply, void*, sd_bus_error*) {
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            log().error("D-Bus: the bus refused a subscription: {}",
                        dbusErrorOf(sd_bus_message_get_error(reply)).describe());
        }
        return 0;
    }

    void addDisconnectHandler(std::uint64_t id, std::shared_ptr<DisconnectContext> context) {
        if (!connected.load()) {
            context->run();
            return;
        }
        disconnectHandlers[id] = std::move(context);
    }

    // ---- Objects

    // One exported interface: the vtable sd-bus reads, and the strings it points into.
    struct ExportContext {
        Bus* owner = nullptr;
        std::weak_ptr<DBusExportedObject> object;
        std::size_t index = 0;
        std::string interface;
        std::deque<std::string> strings;
        std::vector<sd_bus_vtable> vtable;

        const char* keep(const std::string& text) { return strings.emplace_back(text).c_str(); }
    };

    Result<void, DBusError> exportObject(std::uint64_t id, const std::shared_ptr<DBusExportedObject>& object) {
        Registered entry;
        const auto fail = [&](int r, const std::string& interface) -> Result<void, DBusError> {
            for (auto* slot : entry.slots) sd_bus_slot_unref(slot);
            auto error = dbusErrorOfErrno(r);
            error.message = "Cannot export " + interface + " at " + object->path() + ": " + error.message;
            return unexpected(std::move(error));
        };
        for (std::size_t index = 0; index < object->interfaces_.size(); ++index) {
            const auto& interface = object->interfaces_[index];
            // sd-bus would merge a second export of an interface into the first.
            auto exportedAs = std::make_pair(object->path(), interface.name());
            if (exported.count(exportedAs) ||
                std::find(entry.interfaces.begin(), entry.interfaces.end(), exportedAs) != entry.interfaces.end()) {
                return fail(-EEXIST, interface.name());
            }
            auto context = std::make_shared<ExportContext>();
            context->owner = this;
            context->object = object;
            context->index = index;
            context->interface = interface.name();
            auto& vtable = context->vtable;
            vtable.push_back(SD_BUS_VTABLE_START(0));
            for (const auto& method : interface.methods()) {
                vtable.push_back(SD_BUS_METHOD(context->keep(method.name), context->keep(method.inSignature),
                                               context->keep(method.outSignature), onMethod,
                                               SD_BUS_VTABLE_UNPRIVILEGED));
            }
            for (const auto& property : interface.properties()) {
                std::uint64_t flags = 0;
                switch (property.update) {
                    case DBusPropertyUpdate::emitsChange: flags = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE; break;
                    case DBusPropertyUpdate::invalidates: flags = SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION; break;
                    case DBusPropertyUpdate::constant: flags = SD_BUS_VTABLE_PROPERTY_CONST; break;
                    case DBusPropertyUpdate::silent: break;
                }
                const char* name = context->keep(property.name);
                const char* signature = context->keep(property.value.signature());
                if (property.onSet) {
                    if (property.update == DBusPropertyUpdate::constant) return fail(-EINVAL, interface.name());
                    vtable.push_back(SD_BUS_WRITABLE_PROPERTY(name, signature, onGetProperty, onSetProperty, 0,
                                                              flags | SD_BUS_VTABLE_UNPRIVILEGED));
                } else {
                    vtable.push_back(SD_BUS_PROPERTY(name, signature, onGetProperty, 0, flags));
                }
            }
            for (const auto& signal : interface.signals()) {
                vtable.push_back(SD_BUS_SIGNAL(context->keep(signal.name), context->keep(signal.signature), 0));
            }
            vtable.push_back(SD_BUS_VTABLE_END);
            sd_bus_slot* slot = nullptr;
            const int r = sd_bus_add_object_vtable(bus, &slot, object->path().c_str(), context->interface.c_str(),
                                                   vtable.data(), context.get());
            if (r < 0) return fail(r, interface.name());
            entry.slots.push_back(slot);
            entry.contexts.push_back(std::move(context));
            entry.interfaces.push_back(std::move(exportedAs));
        }
        for (const auto& exportedAs : entry.interfaces) exported.insert(exportedAs);
        registered[id] = std::move(entry);
        return {};
    }

    static int onMethod(sd_bus_message* message, void* userdata, sd_bus_error* error) {
        const auto* context = static_cast<ExportContext*>(userdata);
        auto object = context->object.lock();
        const char* member = sd_bus_message_get_member(message);
        // Unexported, and sd-bus has not heard yet.
        if (!object) return sd_bus_error_set(error, DBusError::unknownObject, "No such object");
        const auto* method = member ? object->findMethod(context->index, member) : nullptr;
        if (!method) return sd_bus_error_set(error, DBusError::unknownMethod, "No such method");
        if (!method->handler) return sd_bus_reply_method_return(message, nullptr);
        DBusMethodInvocation::Call call{orEmpty(sd_bus_message_get_sender(message)),
                                        orEmpty(sd_bus_message_get_path(message)), context->interface, member, {}};
        if (readDBusValues(message, call.args) < 0) {
            return sd_bus_error_set(error, DBusError::invalidArgs, "The arguments could not be read");
        }
        Bus* self = context->owner;
        const std::uint64_t id = self->nextId++;
        self->invocations[id] = sd_bus_message_ref(message);
        DBusMethodInvocation invocation(std::move(call), [weak = self->weak_from_this(), id](DBusReply reply) {
            if (auto bus = weak.lock()) {
                bus->runOrPost([raw = bus.get(), id, reply = std::move(reply)]() mutable { raw->answer(id, std::move(reply)); });
            }
        });
        auto handler = method->handler;  // kept: the object may go while the call waits in a queue
        if (object->queue_) {
            object->queue_->post([handler = std::move(handler), invocation = std::move(invocation)] { handler(invocation); });
        } else {
            handler(std::move(invocation));
        }
        return 1;  // answered through the invocation
    }

    void answer(std::uint64_t id, DBusReply reply) {
        auto it = invocations.find(id);
        if (it == invocations.end()) return;
        sd_bus_message* call = it->second;
        invocations.erase(it);
        int r = 0;
        if (sd_bus_message_get_expect_reply(call) <= 0) {
            // Nobody waits for an answer.
        } else if (reply) {
            sd_bus_message* message = nullptr;
            r = sd_bus_message_new_method_return(call, &message);
            if (r >= 0) r = appendDBusValues(message, *reply);
            if (r >= 0) r = sd_bus_send(bus, message, nullptr);
            sd_bus_message_unref(message);
            if (r < 0) {
                log().error("D-Bus: could not answer {}: {}", orEmpty(sd_bus_message_get_member(call)), std::strerror(-r));
                sd_bus_reply_method_errorf(call, DBusError::failed, "The reply could not be sent");
            }
        } else {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_error_set(&error, reply.error().name.c_str(), reply.error().message.c_str());
            sd_bus_reply_method_error(call, &error);
            sd_bus_error_free(&error);
        }
        sd_bus_message_unref(call);
    }

    static int onGetProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                             void* userdata, sd_bus_error* error) {
        const auto* context = static_cast<ExportContext*>(userdata);
        auto object = context->object.lock();
        if (!object) return sd_bus_error_set(error, DBusError::unknownObject, "No such object");
        auto value = object->property(context->interface, property);
        if (!value) return sd_bus_error_set(error, DBusError::unknownProperty, "No such property");
        return appendDBusValue(reply, *value);
    }

    static int onSetProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* message,
                             void* userdata, sd_bus_error* error) {
        const auto* context = static_cast<ExportContext*>(userdata);
        auto object = context->object.lock();
        if (!object) return sd_bus_error_set(error, DBusError::unknownObject, "No such object");
        DBusValue value;
        if (const int r = readDBusValue(message, value); r < 0) return r;
        object->setByPeer(context->interface, property, std::move(value));
        return 0;
    }

    Result<void, DBusError> addObjectManager(std::uint64_t id, const std::string& path) {
        sd_bus_slot* slot = nullptr;
        if (const int r = sd_bus_add_object_manager(bus, &slot, path.c_str()); r < 0) {
            return unexpected(dbusErrorOfErrno(r));
        }
        registered[id] = Registered{{slot}, {}, {}};
        return {};
    }

    void release(std::uint64_t id) {
        if (auto it = registered.find(id); it != registered.end()) {
            for (auto* slot : it->second.slots) sd_bus_slot_unref(slot);
            for (const auto& exportedAs : it->second.interfaces) exported.erase(exportedAs);
            registered.erase(it);
        }
        disconnectHandlers.erase(id);
    }

    // Ends registration `id`: its handlers stop at once; the bus forgets it on its thread.
    ObserverToken registration(std::uint64_t id, std::shared_ptr<std::atomic<bool>> active = nullptr) {
        return ObserverToken([weak = weak_from_this(), id, active] {
            if (active) active->store(false);
            if (auto bus = weak.lock()) bus->runOrPost([raw = bus.get(), id] { raw->release(id); });
        });
    }

    // ---- State

    sd_bus* bus;
    const int wakeFd;
    std::thread thread;
    std::mutex joinMutex;
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{true};
    std::atomic<std::uint64_t> nextId{1};

    std::mutex mutex;
    std::deque<std::function<void()>> work;
    bool accepting = true;

    enum class StartState { waiting, ready, failed };
    std::mutex startMutex;
    std::condition_variable started;
    StartState startState = StartState::waiting;
    DBusError startError;
    std::string uniqueName;

    // The bus thread's own.
    bool greeted = false;
    struct Registered {
        std::vector<sd_bus_slot*> slots;
        std::vector<std::shared_ptr<void>> contexts;
        std::vector<std::pair<std::string, std::string>> interfaces;  // path and name, when exported
    };
    std::map<std::uint64_t, PendingCall> calls;
    std::map<std::uint64_t, Registered> registered;
    std::set<std::pair<std::string, std::string>> exported;
    std::map<std::uint64_t, std::shared_ptr<DisconnectContext>> disconnectHandlers;
    std::map<std::uint64_t, sd_bus_message*> invocations;
};

// ---- Opening

Result<std::shared_ptr<DBusConnection>, DBusError> DBusConnection::openSystemBus(std::chrono::milliseconds timeout) {
    return start([](sd_bus** bus) { return sd_bus_open_system(bus); }, timeout);
}

Result<std::shared_ptr<DBusConnection>, DBusError> DBusConnection::openSessionBus(std::chrono::milliseconds timeout) {
    return start([](sd_bus** bus) { return sd_bus_open_user(bus); }, timeout);
}

Result<std::shared_ptr<DBusConnection>, DBusError> DBusConnection::openAddress(const std::string& address,
                                                                              std::chrono::milliseconds timeout) {
    return start(
        [&](sd_bus** bus) {
            int r = sd_bus_new(bus);
            if (r >= 0) r = sd_bus_set_address(*bus, address.c_str());
            if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
            if (r >= 0) r = sd_bus_start(*bus);
            return r;
        },
        timeout);
}

Result<std::shared_ptr<DBusConnection>, DBusError> DBusConnection::start(const std::function<int(sd_bus**)>& open,
                                                                        std::chrono::milliseconds timeout) {
    sd_bus* connection = nullptr;
    if (const int r = open(&connection); r < 0) {
        sd_bus_unref(connection);
        return unexpected(dbusErrorOfErrno(r));
    }
    auto bus = std::make_shared<Bus>(connection);
    bus->thread = std::thread([bus] { Bus::run(bus); });
    std::unique_lock lock(bus->startMutex);
    bus->started.wait_for(lock, timeout, [&] { return bus->startState != Bus::StartState::waiting; });
    if (bus->startState != Bus::StartState::ready) {
        const DBusError error = bus->startState == Bus::StartState::failed
                                    ? bus->startError
                                    : DBusError{DBusError::timeout, "The bus did not answer"};
        lock.unlock();
        bus->stop();
        return unexpected(error);
    }
    std::string name = bus->uniqueName;
    lock.unlock();
    return std::make_shared<DBusConnection>(Passkey{}, std::move(bus), std::move(name));
}

DBusConnection::DBusConnection(Passkey, std::shared_ptr<Bus> bus, std::string uniqueName)
    : bus_(std::move(bus)), uniqueName_(std::move(uniqueName)) {}

DBusConnection::~DBusConnection() { close(); }

void DBusConnection::close() { bus_->stop(); }

bool DBusConnection::isConnected() const { return bus_->connected.load() && !bus_->stopping.load(); }

bool DBusConnection::isBusThread() const { return bus_->isCurrent(); }

const std::string& DBusConnection::uniqueName() const { return uniqueName_; }

void DBusConnection::post(std::function<void()> fn) { bus_->post(std::move(fn)); }

// ---- Calls

void DBusConnection::call(DBusMethodCall call, const std::shared_ptr<MainQueue>& queue,
                          std::function<void(DBusReply)> done) {
    auto state = std::make_shared<CallState>(queue, std::move(done));
    bus_->runOrPost([raw = bus_.get(), call = std::move(call), state = std::move(state)]() mutable {
        raw->send(call, std::move(state));
    });
}

DBusReply DBusConnection::callSync(DBusMethodCall call, std::chrono::milliseconds timeout) {
    if (isBusThread()) {
        return unexpected(DBusError{DBusError::failed, "A synchronous D-Bus call on the bus thread would wait for itself"});
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<DBusReply> reply;
    };
    auto waiter = std::make_shared<Waiter>();
    call.timeout = timeout;
    this->call(std::move(call), busThread, [waiter](DBusReply reply) {
        std::lock_guard lock(waiter->mutex);
        waiter->reply.emplace(std::move(reply));
        waiter->answered.notify_all();
    });
    std::unique_lock lock(waiter->mutex);
    // sd-bus ends the call after `timeout`; the margin only guards against a stuck bus thread.
    if (!waiter->answered.wait_for(lock, timeout + std::chrono::seconds(5), [&] { return waiter->reply.has_value(); })) {
        return unexpected(DBusError{DBusError::timeout, "The bus thread did not answer"});
    }
    return std::move(*waiter->reply);
}

// ---- Signals

void DBusConnection::emitSignal(DBusSignal signal) {
    bus_->runOrPost([raw = bus_.get(), signal = std::move(signal)] { raw->emit(signal); });
}

ObserverToken DBusConnection::subscribe(const DBusMatch& match, const std::shared_ptr<MainQueue>& queue,
                                           std::function<void(const DBusSignal&)> handler) {
    auto context = std::make_shared<SignalContext>();
    context->queue = queue;
    context->handler = std::move(handler);
    const std::uint64_t id = bus_->nextId++;
    auto registration = bus_->registration(id, context->active);
    bus_->runOrPost([raw = bus_.get(), id, rule = match.rule(), context = std::move(context)]() mutable {
        raw->addMatch(id, rule, std::move(context));
    });
    return registration;
}

ObserverToken DBusConnection::onDisconnected(const std::shared_ptr<MainQueue>& queue, std::function<void()> handler) {
    auto context = std::make_shared<DisconnectContext>();
    context->queue = queue;
    context->handler = std::move(handler);
    const std::uint64_t id = bus_->nextId++;
    auto registration = bus_->registration(id, context->active);
    // Once closed, the bus cannot drop us any more: the handler is dropped unrun.
    bus_->runOrPost([raw = bus_.get(), id, context = std::move(context)]() mutable {
        raw->addDisconnectHandler(id, std::move(context));
    });
    return registration;
}

// ---- Objects

Result<std::shared_ptr<DBusExportedObject>, DBusError> DBusConnection::exportObject(
    std::string path, std::vector<DBusInterface> interfaces, const std::shared_ptr<MainQueue>& queue) {
    auto object = std::make_shared<DBusExportedObject>(DBusExportedObject::Passkey{}, weak_from_this(), std::move(path),
                                                       std::move(interfaces), queue);
    const std::uint64_t id = bus_->nextId++;
    Result<void, DBusError> result = unexpected(closedError());
    bus_->runSync([&] { result = bus_->exportObject(id, object); });
    if (!result) return unexpected(result.error());
    {
        std::lock_guard lock(object->mutex_);
        object->registration_ = bus_->registration(id);
    }
    return object;
}

Result<ObserverToken, DBusError> DBusConnection::addObjectManager(const std::string& path) {
    const std::uint64_t id = bus_->nextId++;
    Result<void, DBusError> result = unexpected(closedError());
    bus_->runSync([&] { result = bus_->addObjectManager(id, path); });
    if (!result) return unexpected(result.error());
    return bus_->registration(id);
}

// ---- Names

Result<void, DBusError> DBusConnection::requestName(const std::string& name, DBusNameOptions options,
                                                    std::chrono::milliseconds timeout) {
    // Never queue behind another owner: we own the name now or not at all.
    std::uint32_t flags = 4;
    if (options.allowReplacement) flags |= 1;
    if (options.replaceExisting) flags |= 2;
    auto reply = callSync({busName, busPath, busName, "RequestName", {name, flags}}, timeout);
    if (!reply) return unexpected(reply.error());
    auto code = readDBusArgs<std::uint32_t>(*reply);
    if (!code) return unexpected(DBusError{DBusError::invalidArgs, "The bus answered RequestName oddly"});
    const auto [result] = *code;
    // 1: now the owner; 4: already the owner; 3 (or 2, queued): someone else keeps it.
    if (result == 1 || result == 4) return {};
    return unexpected(DBusError{DBusError::nameTaken, name + " is owned by another connection"});
}

Result<void, DBusError> DBusConnection::releaseName(const std::string& name, std::chrono::milliseconds timeout) {
    auto reply = callSync({busName, busPath, busName, "ReleaseName", {name}}, timeout);
    if (!reply) return unexpected(reply.error());
    auto code = readDBusArgs<std::uint32_t>(*reply);
    if (!code) return unexpected(DBusError{DBusError::invalidArgs, "The bus answered ReleaseName oddly"});
    if (std::get<0>(*code) == 1) return {};
    return unexpected(DBusError{DBusError::failed, name + " is not ours to release"});
}

}  // namespace orbilane
