#pragma once
// A simulated DNS-SD network for unit tests: services that tests publish and withdraw, plus
// every registration made through it, are seen by its browsers; connections resolve as each
// service says. Everything is delivered by posting to the queue the user gave, so with a
// ManualMainQueue it happens in virtual time, when the test runs the queue.

#include "Platform/DnsSd.h"
#include "Platform/MainQueue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbilane::testing {

class SimulatedDnsSd final : public DnsSdBackend, public std::enable_shared_from_this<SimulatedDnsSd> {
public:
    // How a connection to a service resolves.
    struct Resolution {
        enum class Mode { address, name, failure, never };
        Mode mode = Mode::address;
        DnsSdHostPortEndpoint remote{DnsSdHostPortEndpoint::HostKind::ipv4, "192.0.2.10", 1716};
        DnsSdFailure failure{DnsSdErrorCode::noSuchName, "simulated failure"};

        static Resolution address(std::string host, DnsSdHostPortEndpoint::HostKind kind =
                                                         DnsSdHostPortEndpoint::HostKind::ipv4);
        static Resolution hostName(std::string name);
        static Resolution failing(DnsSdFailure failure);
        static Resolution neverReady();
    };

    // A registration made through the backend, live or deallocated.
    struct RegistrationRecord {
        DnsSdServiceRegistration service;
        bool live = true;
        std::optional<std::thread::id> deallocatedOn;
    };

    // makeQueue() hands out `queue` (say, the test's ManualMainQueue) to every caller.
    explicit SimulatedDnsSd(std::shared_ptr<MainQueue> queue);
    ~SimulatedDnsSd() override;

    std::shared_ptr<MainQueue> makeQueue(const std::string& label) override;
    std::shared_ptr<DnsSdBrowser> makeBrowser(const std::string& type, const std::string& domain,
                                              bool includePeerToPeer) override;
    std::shared_ptr<DnsSdConnection> makeConnection(const DnsSdServiceEndpoint& endpoint) override;
    DnsSdRegisterResult registerService(const DnsSdServiceRegistration& service, std::shared_ptr<MainQueue> queue,
                                        RegisterCallback callback) override;

    // --- the network, as the test shapes it
    // Publishes a service of `type` in "local", or changes the one of that name: browsers of the
    // type report it added or changed. `txt` none: browsers report it without a record.
    void publish(const std::string& name, std::optional<DnsSdTxtRecord> txt, Resolution resolution,
                 const std::string& type = "_kdeconnect._udp");
    // The same, resolving to 192.0.2.10.
    void publish(const std::string& name, std::optional<DnsSdTxtRecord> txt);
    // Withdraws it: browsers report it removed.
    void withdraw(const std::string& name);
    // Every browser still running reports this failure.
    void failBrowsers(const DnsSdFailure& failure);
    // Browsers started while this is set report it at once, never ready (as without a daemon);
    // none: they start as usual.
    void failBrowsersAtStart(std::optional<DnsSdFailure> failure);
    // The next registration is refused at once with this code.
    void refuseNextRegistration(std::int32_t error);
    // Every live registration's callback reports this error.
    void failRegistrations(std::int32_t error);
    // Registrations report established (error 0) right after registering; off to hold that back.
    void setConfirmRegistrations(bool confirm);

    // --- what happened
    std::vector<RegistrationRecord> registrations() const;
    std::vector<RegistrationRecord> liveRegistrations() const;
    std::size_t browsersStarted() const;
    std::size_t liveBrowsers() const;
    std::size_t connectionsStarted() const;
    std::vector<DnsSdServiceEndpoint> connectionEndpoints() const;
    std::vector<std::string> queueLabels() const;

    struct State;

private:
    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace orbilane::testing
