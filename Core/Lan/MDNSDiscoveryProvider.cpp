#include "Core/Lan/MDNSDiscoveryProvider.h"

#include "Core/Packets/DataPacket.h"
#include "Platform/Log.h"

#include <charconv>
#include <utility>

namespace orbilane {

namespace {

const Logger& log() {
    return Logger::network();
}

// No avahi-daemon is a desktop without mDNS (UDP announcements still find peers): a notice.
// Any other failure is an error.
LogLevel absenceLevel(std::int32_t code) {
    return code == DnsSdErrorCode::serviceNotRunning ? LogLevel::notice : LogLevel::error;
}

// A TXT "port" value: decimal digits only, within 16 bits.
std::optional<std::uint16_t> parsePort(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    const auto* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, port);
    if (error != std::errc() || last != end) return std::nullopt;
    return port;
}

}  // namespace

std::uint16_t MDNSDiscoveryProvider::portFromTxt(const DnsSdTxtRecord& txt) {
    auto value = txt.value("port");
    if (!value) return defaultPort;
    return parsePort(*value).value_or(defaultPort);
}

std::shared_ptr<MDNSDiscoveryProvider> MDNSDiscoveryProvider::create(std::shared_ptr<HostConfiguration> config) {
    return createWithBackend(std::move(config), DnsSdBackend::shared());
}

std::shared_ptr<MDNSDiscoveryProvider> MDNSDiscoveryProvider::createWithBackend(
    std::shared_ptr<HostConfiguration> config, std::shared_ptr<DnsSdBackend> backend) {
    return std::shared_ptr<MDNSDiscoveryProvider>(new MDNSDiscoveryProvider(std::move(config), std::move(backend)));
}

MDNSDiscoveryProvider::MDNSDiscoveryProvider(std::shared_ptr<HostConfiguration> config,
                                             std::shared_ptr<DnsSdBackend> backend)
    : config_(std::move(config)), backend_(std::move(backend)), browserQueue_(backend_->makeQueue(browserQueueLabel)) {}

MDNSDiscoveryProvider::~MDNSDiscoveryProvider() {
    stop();
}

void MDNSDiscoveryProvider::setDelegate(std::weak_ptr<MDNSDiscoveryProviderDelegate> delegate) {
    delegate_ = std::move(delegate);
}

bool MDNSDiscoveryProvider::isRunning() const {
    return running_.load();
}

std::set<std::string> MDNSDiscoveryProvider::discoveredDeviceIds() const {
    std::lock_guard lock(lock_);
    return discoveredDeviceIds_;
}

std::shared_ptr<MDNSAdvertisementService> MDNSDiscoveryProvider::advertisementService() {
    std::lock_guard lock(servicesMutex_);
    if (!advertisementService_) {
        advertisementService_ = std::make_shared<MDNSAdvertisementService>(
            browserQueue_, backend_, std::weak_ptr<MDNSAdvertisementServiceDelegate>(weak_from_this()));
    }
    return advertisementService_;
}

std::shared_ptr<MDNSBrowseService> MDNSDiscoveryProvider::browseService() {
    std::lock_guard lock(servicesMutex_);
    if (!browseService_) {
        browseService_ = std::make_shared<MDNSBrowseService>(
            browserQueue_, backend_, std::weak_ptr<MDNSBrowseServiceDelegate>(weak_from_this()));
    }
    return browseService_;
}

std::shared_ptr<MDNSEndpointResolver> MDNSDiscoveryProvider::endpointResolver() {
    std::lock_guard lock(servicesMutex_);
    if (!endpointResolver_) {
        endpointResolver_ = std::make_shared<MDNSEndpointResolver>(
            browserQueue_, backend_, std::weak_ptr<MDNSEndpointResolverDelegate>(weak_from_this()));
    }
    return endpointResolver_;
}

void MDNSDiscoveryProvider::start(std::uint16_t tcpPort) {
    if (running_.load()) return;
    tcpPort_.store(tcpPort);
    running_.store(true);
    startAdvertising();
    startBrowsing();
    log().info("mDNS provider started on port {}", tcpPort);
}

void MDNSDiscoveryProvider::stop() {
    if (!running_.exchange(false)) return;
    std::shared_ptr<MDNSBrowseService> browse;
    std::shared_ptr<MDNSAdvertisementService> advertisement;
    {
        std::lock_guard lock(servicesMutex_);
        browse = browseService_;
        advertisement = advertisementService_;
    }
    if (browse) browse->cancel();
    if (advertisement) advertisement->stop();
    {
        std::lock_guard lock(lock_);
        discoveredDeviceIds_.clear();
    }
    log().info("mDNS provider stopped");
}

void MDNSDiscoveryProvider::startAdvertising() {
    advertisementService()->start(config_->hostDeviceId(), config_->hostDeviceName(), config_->hostDeviceType(),
                                  DataPacket::hostProtocolVersion, tcpPort_.load(), serviceType, serviceDomain);
}

void MDNSDiscoveryProvider::startBrowsing() {
    browseService()->start(serviceType, serviceDomain);
}

void MDNSDiscoveryProvider::mdnsBrowseServiceDidUpdateState(MDNSBrowseService&, const DnsSdBrowserStateUpdate& state) {
    const auto errorText = [&] { return state.error ? state.error->description() : std::string("unknown error"); };
    switch (state.state) {
        case DnsSdBrowserState::ready:
            browserFailureLogged_.reset();
            log().info("mDNS browser ready");
            return;
        case DnsSdBrowserState::failed: {
            // Without avahi-daemon every restart fails alike: told once, and again only when
            // the failure changes or the browser was ready in between. No daemon is a desktop
            // without mDNS, not a fault: a notice.
            const std::string failure = errorText();
            if (browserFailureLogged_ != failure) {
                browserFailureLogged_ = failure;
                log().log(absenceLevel(state.error ? state.error->code : DnsSdErrorCode::unknown),
                          "mDNS browser failed: " + failure);
            } else {
                log().debug("mDNS browser failed: {}", failure);
            }
            // Each failure schedules one restart; a provider stopped or gone by then does nothing.
            std::weak_ptr<MDNSDiscoveryProvider> weakSelf = weak_from_this();
            browserQueue_->postAfter(browserRestartDelay, [weakSelf] {
                auto self = weakSelf.lock();
                if (!self || !self->isRunning()) return;
                self->startBrowsing();
            });
            return;
        }
        case DnsSdBrowserState::waiting: log().notice("mDNS browser waiting: {}", errorText()); return;
        case DnsSdBrowserState::cancelled: log().debug("mDNS browser cancelled"); return;
        case DnsSdBrowserState::setup: return;
    }
}

void MDNSDiscoveryProvider::mdnsBrowseServiceDidReceiveChanges(MDNSBrowseService&,
                                                               const std::vector<DnsSdBrowseChange>& changes) {
    for (const auto& change : changes) {
        switch (change.kind) {
            case DnsSdBrowseChange::Kind::added:
            case DnsSdBrowseChange::Kind::changed: handleDiscovered(change.result); break;
            case DnsSdBrowseChange::Kind::removed: handleRemoved(change.result); break;
            case DnsSdBrowseChange::Kind::identical: break;
        }
    }
}

void MDNSDiscoveryProvider::handleDiscovered(const DnsSdBrowseResult& result) {
    const auto* service = std::get_if<DnsSdServiceEndpoint>(&result.endpoint);
    if (service == nullptr) {
        log().debug("mDNS discovery: unexpected endpoint type");
        return;
    }
    const std::string& deviceId = service->name;
    // We see our own advertisement too.
    if (deviceId == config_->hostDeviceId()) return;

    std::uint16_t port = defaultPort;
    if (result.txt) {
        port = portFromTxt(*result.txt);
    } else {
        log().debug("mDNS discovery: TXT record not yet available for {}, using default port", deviceId);
    }

    bool inserted = false;
    {
        std::lock_guard lock(lock_);
        inserted = discoveredDeviceIds_.insert(deviceId).second;
    }
    if (inserted) {
        log().debug("mDNS discovered new device: {} at {}", deviceId, describe(result.endpoint));
    } else {
        log().debug("mDNS re-resolving changed device: {} at {}", deviceId, describe(result.endpoint));
    }
    endpointResolver()->resolve(*service, deviceId, port);
}

void MDNSDiscoveryProvider::handleRemoved(const DnsSdBrowseResult& result) {
    const auto* service = std::get_if<DnsSdServiceEndpoint>(&result.endpoint);
    if (service == nullptr) return;
    {
        std::lock_guard lock(lock_);
        discoveredDeviceIds_.erase(service->name);
    }
    log().debug("mDNS device removed: {}", service->name);
}

void MDNSDiscoveryProvider::mdnsEndpointResolverDidResolveAddress(MDNSEndpointResolver&, const std::string& address,
                                                                  const std::string& deviceId, std::uint16_t tcpPort) {
    // A stopped provider does nothing, also with a resolution that was already under way.
    if (!isRunning()) return;
    if (auto delegate = delegate_.lock()) delegate->mdnsProviderDiscoveredDevice(*this, address, tcpPort, deviceId);
}

void MDNSDiscoveryProvider::mdnsAdvertisementServiceDidRegister(MDNSAdvertisementService&, const std::string& name,
                                                                const std::string& domain) {
    registrationFailureLogged_ = DnsSdErrorCode::noError;
    log().info("mDNS registration confirmed: {}.{}", name.empty() ? config_->hostDeviceId() : name,
               domain.empty() ? std::string(serviceDomain) : domain);
}

void MDNSDiscoveryProvider::mdnsAdvertisementServiceDidFail(MDNSAdvertisementService& service, std::int32_t errorCode) {
    // Each start without avahi-daemon fails alike: told once, and again only when the failure
    // changes or a registration succeeded in between.
    if (registrationFailureLogged_.exchange(errorCode) != errorCode) {
        log().log(absenceLevel(errorCode), fmt::format("mDNS registration failed: {}", errorCode));
    } else {
        log().debug("mDNS registration failed: {}", errorCode);
    }
    // Not retried until the provider is started again.
    if (isRunning()) service.stop();
}

}  // namespace orbilane
