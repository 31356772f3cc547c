#include "fakes/SimulatedDnsSd.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

namespace orbilane::testing {

namespace {

class SimBrowser;
class SimRegistration;

}  // namespace

struct SimulatedDnsSd::State {
    struct Published {
        DnsSdServiceEndpoint endpoint;
        std::optional<DnsSdTxtRecord> txt;
        Resolution resolution;
        const RegistrationRecord* registration = nullptr;  // set for our own registrations
    };

    mutable std::mutex mutex;
    std::vector<Published> services;
    std::vector<std::weak_ptr<SimBrowser>> browsers;
    std::vector<std::shared_ptr<RegistrationRecord>> registrations;
    std::vector<std::weak_ptr<SimRegistration>> registrationHandles;
    std::size_t browsersStarted = 0;
    std::optional<DnsSdFailure> browserStartFailure;
    std::vector<DnsSdServiceEndpoint> connectionEndpoints;
    std::vector<std::string> queueLabels;
    std::optional<std::int32_t> refuseNext;
    bool confirm = true;

    std::vector<std::shared_ptr<SimBrowser>> liveBrowsersLocked();
    void announce(const DnsSdBrowseChange& change, const std::string& type);
};

namespace {

class SimBrowser final : public DnsSdBrowser, public std::enable_shared_from_this<SimBrowser> {
public:
    SimBrowser(std::shared_ptr<SimulatedDnsSd::State> state, std::string type, std::string domain)
        : state_(std::move(state)), type(std::move(type)), domain(std::move(domain)) {}
    ~SimBrowser() override { delivery_.cancel(); }

    void start(std::shared_ptr<MainQueue> queue, StateHandler stateHandler, ChangesHandler changesHandler) override {
        {
            std::lock_guard lock(mutex_);
            stateHandler_ = std::move(stateHandler);
            changesHandler_ = std::move(changesHandler);
        }
        if (!delivery_.begin(std::move(queue))) return;
        std::vector<DnsSdBrowseChange> initial;
        std::optional<DnsSdFailure> failure;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->browsersStarted;
            state_->browsers.push_back(weak_from_this());
            failure = state_->browserStartFailure;
            for (const auto& service : state_->services) {
                if (service.endpoint.type != type || service.endpoint.domain != domain) continue;
                initial.push_back({DnsSdBrowseChange::Kind::added, {service.endpoint, service.txt}, std::nullopt});
            }
        }
        if (failure) {
            emitState({DnsSdBrowserState::failed, *failure});
            return;
        }
        emitState({DnsSdBrowserState::ready, std::nullopt});
        if (!initial.empty()) emitChanges(std::move(initial));
    }

    void cancel() override {
        auto queue = delivery_.cancel();
        StateHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = std::move(stateHandler_);
            changesHandler_ = nullptr;
        }
        if (queue && handler) {
            queue->post([handler = std::move(handler)] { handler({DnsSdBrowserState::cancelled, std::nullopt}); });
        }
    }

    void emitState(DnsSdBrowserStateUpdate update) {
        delivery_.post<SimBrowser>(weak_from_this(), [update = std::move(update)](SimBrowser& self) {
            StateHandler handler;
            {
                std::lock_guard lock(self.mutex_);
                handler = self.stateHandler_;
            }
            if (handler) handler(update);
        });
    }

    void emitChanges(std::vector<DnsSdBrowseChange> changes) {
        delivery_.post<SimBrowser>(weak_from_this(), [changes = std::move(changes)](SimBrowser& self) {
            ChangesHandler handler;
            {
                std::lock_guard lock(self.mutex_);
                handler = self.changesHandler_;
            }
            if (handler) handler(changes);
        });
    }

    DnsSdQueueDelivery& delivery() { return delivery_; }
    DnsSdQueueDelivery delivery_;

private:
    std::shared_ptr<SimulatedDnsSd::State> state_;

public:
    const std::string type;
    const std::string domain;

private:
    std::mutex mutex_;
    StateHandler stateHandler_;
    ChangesHandler changesHandler_;
};

class SimConnection final : public DnsSdConnection, public std::enable_shared_from_this<SimConnection> {
public:
    SimConnection(std::shared_ptr<SimulatedDnsSd::State> state, DnsSdServiceEndpoint endpoint)
        : state_(std::move(state)), endpoint_(std::move(endpoint)) {}
    ~SimConnection() override { delivery_.cancel(); }

    void start(std::shared_ptr<MainQueue> queue, StateHandler stateHandler) override {
        {
            std::lock_guard lock(mutex_);
            handler_ = std::move(stateHandler);
        }
        if (!delivery_.begin(std::move(queue))) return;
        std::optional<SimulatedDnsSd::Resolution> resolution;
        {
            std::lock_guard lock(state_->mutex);
            state_->connectionEndpoints.push_back(endpoint_);
            for (const auto& service : state_->services) {
                if (service.endpoint.name == endpoint_.name && service.endpoint.type == endpoint_.type) {
                    resolution = service.resolution;
                }
            }
        }
        emit({DnsSdConnectionState::preparing, std::nullopt});
        if (!resolution) {
            emit({DnsSdConnectionState::failed, DnsSdFailure{DnsSdErrorCode::noSuchName, "no such service"}});
            return;
        }
        using Mode = SimulatedDnsSd::Resolution::Mode;
        switch (resolution->mode) {
            case Mode::address:
            case Mode::name: {
                {
                    std::lock_guard lock(mutex_);
                    remote_ = resolution->remote;
                }
                emit({DnsSdConnectionState::ready, std::nullopt});
                return;
            }
            case Mode::failure: emit({DnsSdConnectionState::failed, resolution->failure}); return;
            case Mode::never: return;
        }
    }

    void cancel() override {
        auto queue = delivery_.cancel();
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

    DnsSdQueueDelivery& delivery() { return delivery_; }
    DnsSdQueueDelivery delivery_;

private:
    void emit(DnsSdConnectionStateUpdate update) {
        delivery_.post<SimConnection>(weak_from_this(), [update = std::move(update)](SimConnection& self) {
            StateHandler handler;
            {
                std::lock_guard lock(self.mutex_);
                handler = self.handler_;
            }
            if (handler) handler(update);
        });
    }

    std::shared_ptr<SimulatedDnsSd::State> state_;
    const DnsSdServiceEndpoint endpoint_;
    mutable std::mutex mutex_;
    StateHandler handler_;
    std::optional<DnsSdHostPortEndpoint> remote_;
};

class SimRegistration final : public DnsSdRegistration, public std::enable_shared_from_this<SimRegistration> {
public:
    SimRegistration(std::shared_ptr<SimulatedDnsSd::State> state, std::shared_ptr<SimulatedDnsSd::RegistrationRecord> record,
                    DnsSdBackend::RegisterCallback callback)
        : state_(std::move(state)), record_(std::move(record)), callback_(std::move(callback)) {}
    ~SimRegistration() override { deallocate(); }

    void deallocate() override {
        if (deallocated_.exchange(true)) return;
        delivery_.cancel();
        DnsSdServiceEndpoint endpoint;
        std::optional<DnsSdTxtRecord> txt;
        bool wasPublished = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!record_->live) return;
            record_->live = false;
            record_->deallocatedOn = std::this_thread::get_id();
            auto& services = state_->services;
            auto found = std::find_if(services.begin(), services.end(),
                                      [&](const auto& service) { return service.registration == record_.get(); });
            if (found != services.end()) {
                endpoint = found->endpoint;
                txt = found->txt;
                wasPublished = true;
                services.erase(found);
            }
        }
        if (wasPublished) {
            state_->announce({DnsSdBrowseChange::Kind::removed, {endpoint, txt}, std::nullopt}, endpoint.type);
        }
    }

    void report(std::int32_t error) {
        delivery_.post<SimRegistration>(weak_from_this(), [error](SimRegistration& self) {
            if (self.callback_) self.callback_(error, self.record_->service.name, self.record_->service.domain);
        });
    }

    DnsSdQueueDelivery& delivery() { return delivery_; }
    DnsSdQueueDelivery delivery_;

private:
    std::shared_ptr<SimulatedDnsSd::State> state_;
    std::shared_ptr<SimulatedDnsSd::RegistrationRecord> record_;
    DnsSdBackend::RegisterCallback callback_;
    std::atomic<bool> deallocated_{false};
};

}  // namespace

std::vector<std::shared_ptr<SimBrowser>> SimulatedDnsSd::State::liveBrowsersLocked() {
    std::vector<std::shared_ptr<SimBrowser>> live;
    std::erase_if(browsers, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : browsers) {
        if (auto browser = weak.lock(); browser && !browser->delivery().isCancelled()) live.push_back(browser);
    }
    return live;
}

void SimulatedDnsSd::State::announce(const DnsSdBrowseChange& change, const std::string& type) {
    std::vector<std::shared_ptr<SimBrowser>> live;
    {
        std::lock_guard lock(mutex);
        live = liveBrowsersLocked();
    }
    for (const auto& browser : live) {
        if (browser->type == type) browser->emitChanges({change});
    }
}

SimulatedDnsSd::Resolution SimulatedDnsSd::Resolution::address(std::string host, DnsSdHostPortEndpoint::HostKind kind) {
    Resolution resolution;
    resolution.mode = Mode::address;
    resolution.remote = DnsSdHostPortEndpoint{kind, std::move(host), 1716};
    return resolution;
}

SimulatedDnsSd::Resolution SimulatedDnsSd::Resolution::hostName(std::string name) {
    Resolution resolution;
    resolution.mode = Mode::name;
    resolution.remote = DnsSdHostPortEndpoint{DnsSdHostPortEndpoint::HostKind::name, std::move(name), 1716};
    return resolution;
}

SimulatedDnsSd::Resolution SimulatedDnsSd::Resolution::failing(DnsSdFailure failure) {
    Resolution resolution;
    resolution.mode = Mode::failure;
    resolution.failure = std::move(failure);
    return resolution;
}

SimulatedDnsSd::Resolution SimulatedDnsSd::Resolution::neverReady() {
    Resolution resolution;
    resolution.mode = Mode::never;
    return resolution;
}

SimulatedDnsSd::SimulatedDnsSd(std::shared_ptr<MainQueue> queue)
    : queue_(std::move(queue)), state_(std::make_shared<State>()) {}

SimulatedDnsSd::~SimulatedDnsSd() = default;

std::shared_ptr<MainQueue> SimulatedDnsSd::makeQueue(const std::string& label) {
    std::lock_guard lock(state_->mutex);
    state_->queueLabels.push_back(label);
    return queue_;
}

std::shared_ptr<DnsSdBrowser> SimulatedDnsSd::makeBrowser(const std::string& type, const std::string& domain, bool) {
    return std::make_shared<SimBrowser>(state_, type, domain);
}

std::shared_ptr<DnsSdConnection> SimulatedDnsSd::makeConnection(const DnsSdServiceEndpoint& endpoint) {
    return std::make_shared<SimConnection>(state_, endpoint);
}

DnsSdRegisterResult SimulatedDnsSd::registerService(const DnsSdServiceRegistration& service,
                                                    std::shared_ptr<MainQueue> queue, RegisterCallback callback) {
    auto record = std::make_shared<RegistrationRecord>();
    record->service = service;
    bool confirm = true;
    {
        std::lock_guard lock(state_->mutex);
        if (auto refusal = std::exchange(state_->refuseNext, std::nullopt)) {
            return DnsSdRegisterResult{nullptr, *refusal};
        }
        confirm = state_->confirm;
        state_->registrations.push_back(record);
    }
    auto registration = std::make_shared<SimRegistration>(state_, record, std::move(callback));
    registration->delivery().begin(std::move(queue));
    const DnsSdServiceEndpoint endpoint{service.name, service.type, service.domain, 0, "", DnsSdIpFamily::any};
    {
        std::lock_guard lock(state_->mutex);
        state_->registrationHandles.push_back(registration);
        state_->services.push_back(State::Published{endpoint, service.txt,
                                                    Resolution::address("127.0.0.1"), record.get()});
    }
    state_->announce({DnsSdBrowseChange::Kind::added, {endpoint, service.txt}, std::nullopt}, service.type);
    if (confirm) registration->report(DnsSdErrorCode::noError);
    return DnsSdRegisterResult{std::move(registration), DnsSdErrorCode::noError};
}

void SimulatedDnsSd::publish(const std::string& name, std::optional<DnsSdTxtRecord> txt, Resolution resolution,
                             const std::string& type) {
    const DnsSdServiceEndpoint endpoint{name, type, "local", 2, "sim0", DnsSdIpFamily::ipv4};
    std::optional<DnsSdBrowseChange> change;
    {
        std::lock_guard lock(state_->mutex);
        auto& services = state_->services;
        auto found = std::find_if(services.begin(), services.end(), [&](const auto& service) {
            return service.endpoint.name == name && service.endpoint.type == type && !service.registration;
        });
        if (found == services.end()) {
            services.push_back(State::Published{endpoint, txt, resolution, nullptr});
            change = DnsSdBrowseChange{DnsSdBrowseChange::Kind::added, {endpoint, txt}, std::nullopt};
        } else {
            DnsSdBrowseResult old{found->endpoint, found->txt};
            found->txt = txt;
            found->resolution = resolution;
            change = DnsSdBrowseChange{DnsSdBrowseChange::Kind::changed, {endpoint, txt}, std::move(old)};
        }
    }
    state_->announce(*change, type);
}

void SimulatedDnsSd::publish(const std::string& name, std::optional<DnsSdTxtRecord> txt) {
    publish(name, std::move(txt), Resolution::address("192.0.2.10"));
}

void SimulatedDnsSd::withdraw(const std::string& name) {
    std::vector<State::Published> removed;
    {
        std::lock_guard lock(state_->mutex);
        auto& services = state_->services;
        for (auto it = services.begin(); it != services.end();) {
            if (it->endpoint.name == name && !it->registration) {
                removed.push_back(*it);
                it = services.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& service : removed) {
        state_->announce({DnsSdBrowseChange::Kind::removed, {service.endpoint, service.txt}, std::nullopt},
                         service.endpoint.type);
    }
}

void SimulatedDnsSd::failBrowsersAtStart(std::optional<DnsSdFailure> failure) {
    std::lock_guard lock(state_->mutex);
    state_->browserStartFailure = std::move(failure);
}

void SimulatedDnsSd::failBrowsers(const DnsSdFailure& failure) {
    std::vector<std::shared_ptr<SimBrowser>> live;
    {
        std::lock_guard lock(state_->mutex);
        live = state_->liveBrowsersLocked();
    }
    for (const auto& browser : live) browser->emitState({DnsSdBrowserState::failed, failure});
}

void SimulatedDnsSd::refuseNextRegistration(std::int32_t error) {
    std::lock_guard lock(state_->mutex);
    state_->refuseNext = error;
}

void SimulatedDnsSd::failRegistrations(std::int32_t error) {
    std::vector<std::shared_ptr<SimRegistration>> live;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& weak : state_->registrationHandles) {
            if (auto registration = weak.lock()) live.push_back(registration);
        }
    }
    for (const auto& registration : live) registration->report(error);
}

void SimulatedDnsSd::setConfirmRegistrations(bool confirm) {
    std::lock_guard lock(state_->mutex);
    state_->confirm = confirm;
}

std::vector<SimulatedDnsSd::RegistrationRecord> SimulatedDnsSd::registrations() const {
    std::lock_guard lock(state_->mutex);
    std::vector<RegistrationRecord> result;
    for (const auto& record : state_->registrations) result.push_back(*record);
    return result;
}

std::vector<SimulatedDnsSd::RegistrationRecord> SimulatedDnsSd::liveRegistrations() const {
    auto all = registrations();
    std::erase_if(all, [](const auto& record) { return !record.live; });
    return all;
}

std::size_t SimulatedDnsSd::browsersStarted() const {
    std::lock_guard lock(state_->mutex);
    return state_->browsersStarted;
}

std::size_t SimulatedDnsSd::liveBrowsers() const {
    std::lock_guard lock(state_->mutex);
    return state_->liveBrowsersLocked().size();
}

std::size_t SimulatedDnsSd::connectionsStarted() const {
    std::lock_guard lock(state_->mutex);
    return state_->connectionEndpoints.size();
}

std::vector<DnsSdServiceEndpoint> SimulatedDnsSd::connectionEndpoints() const {
    std::lock_guard lock(state_->mutex);
    return state_->connectionEndpoints;
}

std::vector<std::string> SimulatedDnsSd::queueLabels() const {
    std::lock_guard lock(state_->mutex);
    return state_->queueLabels;
}

}  // namespace orbilane::testing
