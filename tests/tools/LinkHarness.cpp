// orbilane-linkharness: a headless test tool that runs the link layer with its own
// configuration directory, listens or connects on loopback, takes pairing and send commands on
// stdin and prints every link event as one JSON object per line on stdout. Integration tests
// drive two of these; tests/tools/README.md documents the flags and the event lines.

#include "Core/Configuration/Configuration.h"
#include "Core/Link/Connection.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Services/KnownServices.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Relay/RelayConnectionProvider.h"
#include "Core/Relay/RelayPolicy.h"
#include "Core/Network/EventLoopGroup.h"
#include "Core/Utils/FileStreams.h"
#include "Core/Utils/Json.h"
#include "DisplayClient.h"
#include "EventLines.h"
#include "LinkSetup.h"
#include "PayloadSaver.h"
#include "Platform/Keychain.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/RunLoopMainQueue.h"
#include "Platform/UserDefaults.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orbilane {
namespace {

constexpr const char* usage =
    "usage: orbilane-linkharness --home DIR [--name NAME] [--listen PORT]\n"
    "                            [--connect HOST:PORT --peer-identity JSON]\n"
    "                            [--devices] [--auto-accept] [--lan [--no-mdns] [--no-sweep]] [--relay HOST:PORT]\n"
    "                            [--type desktop|laptop|phone|tablet|tv]\n"
    "                            [--incoming-capabilities T1,T2,..] [--outgoing-capabilities T1,T2,..]\n"
    "                            [--payload-dir DIR]\n"
    "stdin commands: request | accept | decline | unpair | send {\"type\":..,\"body\":{..}} |\n"
    "                send-payload FILE {\"type\":..,\"body\":{..}} | send-payload-cut BYTES FILE JSON |\n"
    "                connect HOST:PORT JSON | close |\n"
    "                close-after-writing | devices | announce | quit\n"
    "See tests/tools/README.md.\n";

// The stored configuration, with the device name replaced so that logs and identities tell
// the two harnesses apart.
class HarnessConfiguration final : public Configuration {
public:
    HarnessConfiguration(std::shared_ptr<UserDefaults> defaults, Environment environment, std::string name)
        : Configuration(std::move(defaults), std::move(environment)), name_(std::move(name)) {}
    std::string hostDeviceName() const override { return name_.empty() ? Configuration::hostDeviceName() : name_; }

private:
    std::string name_;
};

using testing::emitEvent;
using testing::optionalString;
using testing::packetJson;

std::optional<std::string> peerIdOf(const std::shared_ptr<Connection>& link) {
    auto identity = link->identity();
    if (!identity) return std::nullopt;
    auto id = identity->getDeviceId();
    if (!id) return std::nullopt;
    return id.value();
}

std::optional<std::string> peerNameOf(const std::shared_ptr<Connection>& link) {
    auto identity = link->identity();
    if (!identity) return std::nullopt;
    auto name = identity->getDeviceName();
    if (!name) return std::nullopt;
    return name.value();
}

std::string failureName(const PairingFailure& failure) {
    if (const auto* error = std::get_if<PairingHandlerError>(&failure)) return toString(*error);
    return PairPacket::toString(std::get<PairPacket::PairingError>(failure));
}

struct Endpoint {
    SocketAddress address;
    DataPacket identity;
};

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "HOST:PORT" (IPv4) and the peer's identity: the packet object, or the whole identity
// event line another harness printed.
std::optional<Endpoint> parseEndpoint(std::string_view hostPort, std::string_view identityText, std::string& error) {
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) {
        error = "expected HOST:PORT";
        return std::nullopt;
    }
    auto address = SocketAddress::fromIPv4(hostPort.substr(0, colon));
    auto port = parsePort(hostPort.substr(colon + 1));
    if (!address || !port || *port == 0) {
        error = "expected an IPv4 HOST:PORT";
        return std::nullopt;
    }
    address->setPort(*port);
    auto parsed = parseJson(identityText);
    if (!parsed || !parsed->is_object()) {
        error = "peer identity is not a JSON object";
        return std::nullopt;
    }
    Json packet = *parsed;
    if (auto it = packet.find("packet"); it != packet.end() && packet.contains("event")) packet = *it;
    auto identity = DataPacket::fromData(packet.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!identity || identity->type != DataPacket::identityPacketType) {
        error = "peer identity is not an identity packet";
        return std::nullopt;
    }
    return Endpoint{*address, std::move(*identity)};
}

// The argument of the connect command: "HOST:PORT JSON".
std::optional<Endpoint> parseConnectArgument(const std::string& argument, std::string& error) {
    const auto split = argument.find(' ');
    return parseEndpoint(std::string_view(argument).substr(0, split),
                         split == std::string::npos ? std::string_view() : std::string_view(argument).substr(split + 1),
                         error);
}

// The argument of the send command: {"type": string, "body": object}.
std::optional<DataPacket> parseSendArgument(const std::string& argument, std::string& error) {
    auto parsed = parseJson(argument);
    if (!parsed || !parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) {
        error = "expected {\"type\": string, \"body\": object}";
        return std::nullopt;
    }
    Json body = parsed->value("body", Json::object());
    if (!body.is_object()) {
        error = "body must be an object";
        return std::nullopt;
    }
    return DataPacket((*parsed)["type"].get<std::string>(), std::move(body));
}

// The argument of the send-payload command: "FILE JSON"; the payload is FILE's bytes.
std::optional<DataPacket> parseSendPayloadArgument(const std::string& argument, std::string& error) {
    const auto split = argument.find(' ');
    if (split == std::string::npos || split == 0) {
        error = "expected FILE {\"type\": string, \"body\": object}";
        return std::nullopt;
    }
    const std::filesystem::path file = argument.substr(0, split);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        error = "not a regular file: " + file.string();
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        error = "cannot read the size of " + file.string();
        return std::nullopt;
    }
    auto packet = parseSendArgument(argument.substr(split + 1), error);
    if (!packet) return std::nullopt;
    packet->payload = std::make_shared<FileInputStream>(file);
    packet->payloadSize = static_cast<std::int64_t>(size);
    return packet;
}

// A file's bytes that break off with a read error after `limit` of them: a sender cut short.
class CutInputStream final : public InputStream {
public:
    CutInputStream(std::shared_ptr<InputStream> source, std::uint64_t limit)
        : source_(std::move(source)), remaining_(limit) {}
    void open() override { source_->open(); }
    void close() override { source_->close(); }
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        if (remaining_ == 0) {
            error_ = "cut short on purpose";
            return -1;
        }
        const auto count = source_->read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, remaining_)));
        if (count > 0) remaining_ -= static_cast<std::uint64_t>(count);
        return count;
    }
    bool hasBytesAvailable() const override { return remaining_ == 0 || source_->hasBytesAvailable(); }
    std::optional<std::string> streamError() const override { return error_ ? error_ : source_->streamError(); }

private:
    std::shared_ptr<InputStream> source_;
    std::uint64_t remaining_;
    std::optional<std::string> error_;
};

// The argument of send-payload-cut: "BYTES FILE JSON"; FILE's whole size is announced, BYTES
// of it are sent, then the upload breaks off.
std::optional<DataPacket> parseSendCutArgument(const std::string& argument, std::string& error) {
    const auto split = argument.find(' ');
    std::uint64_t limit = 0;
    if (split == std::string::npos ||
        std::from_chars(argument.data(), argument.data() + split, limit).ec != std::errc()) {
        error = "expected BYTES FILE {\"type\": string, \"body\": object}";
        return std::nullopt;
    }
    auto packet = parseSendPayloadArgument(argument.substr(split + 1), error);
    if (packet) packet->payload = std::make_shared<CutInputStream>(packet->payload, limit);
    return packet;
}

// The packet of a `send`, `send-payload` or `send-payload-cut` command.
std::optional<DataPacket> parsePacketCommand(const std::string& verb, const std::string& argument,
                                             std::string& error) {
    if (verb == "send-payload-cut") return parseSendCutArgument(argument, error);
    return verb == "send-payload" ? parseSendPayloadArgument(argument, error) : parseSendArgument(argument, error);
}

// What our identity says we take and send.
struct Capabilities {
    std::set<std::string> incoming;
    std::set<std::string> outgoing;
};

// The identity's capabilities in link mode, where no services run.
class FixedCapabilities final : public CapabilitiesDataSource {
public:
    explicit FixedCapabilities(Capabilities capabilities) : capabilities_(std::move(capabilities)) {}
    std::set<std::string> incomingCapabilities() const override { return capabilities_.incoming; }
    std::set<std::string> outgoingCapabilities() const override { return capabilities_.outgoing; }

private:
    const Capabilities capabilities_;
};

// The end of a transfer started for a received payload.
void reportPayload(const testing::PayloadSaver::Outcome& outcome) {
    Json fields = {{"deviceId", outcome.deviceId},
                   {"id", outcome.packetId},
                   {"type", outcome.type},
                   {"path", outcome.path.string()},
                   {"size", outcome.size},
                   {"payloadSize", outcome.payloadSize ? Json(*outcome.payloadSize) : Json(nullptr)}};
    if (outcome.success) fields["sha256"] = outcome.sha256;
    emitEvent(outcome.success ? "payload" : "payloadFailed", fields);
}

// The peer's identity fields that tell what it is and what it speaks.
Json peerKindJson(const std::shared_ptr<Connection>& link) {
    Json fields = {{"deviceType", nullptr}, {"incomingCapabilities", nullptr}, {"outgoingCapabilities", nullptr}};
    auto identity = link->identity();
    if (!identity) return fields;
    if (auto type = identity->getDeviceType()) fields["deviceType"] = type.value();
    if (auto incoming = identity->getIncomingCapabilities()) fields["incomingCapabilities"] = incoming.value();
    if (auto outgoing = identity->getOutgoingCapabilities()) fields["outgoingCapabilities"] = outgoing.value();
    return fields;
}

// The completion of a sent packet, printed as a `sent` line.
Connection::Completion sentReporter(const DataPacket& packet, std::optional<std::string> deviceId) {
    return [type = packet.type, id = packet.id, deviceId = std::move(deviceId)](bool packetSent, bool payloadSent) {
        emitEvent("sent", {{"deviceId", optionalString(deviceId)},
              {"type", type},
              {"id", id},
              {"packetSent", packetSent},
              {"payloadSent", payloadSent}});
    };
}

// The pairing commands act on a link or on a device alike. False: not a pairing command.
bool runPairingCommand(Pairable& target, const std::string& verb) {
    if (verb == "request") {
        target.requestPairing();
    } else if (verb == "accept") {
        target.acceptPairing();
    } else if (verb == "decline") {
        target.declinePairing();
    } else if (verb == "unpair") {
        target.unpair();
    } else {
        return false;
    }
    return true;
}

class Harness : public ConnectionDelegate,
                public ConnectionPairingDelegate,
                public std::enable_shared_from_this<Harness> {
public:
    Harness(std::shared_ptr<Configuration> config, std::shared_ptr<EventLoopGroup> group,
            std::shared_ptr<RunLoopMainQueue> main, Capabilities capabilities,
            std::shared_ptr<testing::PayloadSaver> payloads)
        : config_(std::move(config)),
          group_(std::move(group)),
          main_(std::move(main)),
          capabilities_(std::make_shared<FixedCapabilities>(std::move(capabilities))),
          payloads_(std::move(payloads)) {}

    void start() {
        config_->setCapabilitiesDataSource(capabilities_);
        setup_ = std::make_shared<testing::LinkSetup>(config_, group_);
        std::weak_ptr<Harness> weak = weak_from_this();
        setup_->setOpenHandler([weak](const std::shared_ptr<Connection>& link) {
            if (auto self = weak.lock()) self->linkOpened(link);
        });
        setup_->setClosedHandler([weak](const std::shared_ptr<Connection>& link) {
            if (auto self = weak.lock()) self->linkClosed(link, false);
        });
    }

    std::optional<std::uint16_t> listen(std::uint16_t port) { return setup_->listen(port); }

    bool connect(const Endpoint& endpoint) { return setup_->connect(endpoint.address, endpoint.identity) != nullptr; }

    void command(const std::string& line) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb.empty()) return;
        if (verb == "quit") {
            quit();
            return;
        }
        if (verb == "connect") {
            std::string error;
            auto endpoint = parseConnectArgument(argument, error);
            if (!endpoint) return commandError(verb, error);
            if (!connect(*endpoint)) commandError(verb, "could not create the link");
            return;
        }
        if (verb != "request" && verb != "accept" && verb != "decline" && verb != "unpair" && verb != "send" &&
            verb != "send-payload" && verb != "close" && verb != "close-after-writing") {
            return commandError(verb, "unknown command");
        }
        auto link = currentLink();
        if (!link) return commandError(verb, "no open link");
        if (runPairingCommand(*link, verb)) return;
        if (verb == "close") link->close();
        if (verb == "close-after-writing") link->closeAfterWriting();
        if (verb == "send" || verb == "send-payload") send(link, verb, argument);
    }

    void quit() {
        payloads_->closeAll();
        for (auto& link : open_) link->close();
        setup_->stop();
        main_->stop();
    }

    // ConnectionDelegate
    void connectionDidSwitchToState(const std::shared_ptr<Connection>& link, Connection::State state) override {
        if (state == Connection::State::Closed) linkClosed(link, true);
    }
    void connectionDidSendPacket(const std::shared_ptr<Connection>&, const DataPacket&, bool) override {}
    void connectionDidReadPacket(const std::shared_ptr<Connection>& link, const DataPacket& packet) override {
        const auto peerId = peerIdOf(link);
        emitEvent("packet", {{"deviceId", optionalString(peerId)}, {"packet", packetJson(packet)}});
        payloads_->fetch(packet, peerId.value_or(""));
    }
    void connectionCapacityChanged(const std::shared_ptr<Connection>&) override {}

    // ConnectionPairingDelegate
    void connectionReceivedPairingRequest(std::shared_ptr<Connection> link, PairingRequest) override {
        emitEvent("pairingRequest", {{"deviceId", optionalString(peerIdOf(link))},
              {"verificationCode", optionalString(link->verificationCode())}});
    }
    void connectionPairingFailed(std::shared_ptr<Connection> link, PairingFailure failure) override {
        emitEvent("pairingFailed", {{"deviceId", optionalString(peerIdOf(link))}, {"error", failureName(failure)}});
    }
    void connectionPairingStatusChanged(std::shared_ptr<Connection> link, PairingStatus status) override {
        // Stands in for the device, which keeps the record's paired flag; a later link starts
        // Paired only when the flag is set and the certificate is stored.
        if (auto id = peerIdOf(link)) config_->deviceConfig(*id)->setIsPaired(status == PairingStatus::Paired);
        emitEvent("pairingStatus", {{"deviceId", optionalString(peerIdOf(link))},
              {"status", toString(status)},
              {"verificationCode", optionalString(link->verificationCode())}});
    }

private:
    std::shared_ptr<Connection> currentLink() const { return open_.empty() ? nullptr : open_.back(); }

    void commandError(const std::string& verb, const std::string& message) {
        emitEvent("error", {{"command", verb}, {"message", message}});
    }

    void send(const std::shared_ptr<Connection>& link, const std::string& verb, const std::string& argument) {
        std::string error;
        auto packet = parsePacketCommand(verb, argument, error);
        if (!packet) return commandError(verb, error);
        auto report = sentReporter(*packet, peerIdOf(link));
        if (!link->send(*packet, report)) report(false, false);
    }

    void linkOpened(const std::shared_ptr<Connection>& link) {
        link->setDelegate(std::weak_ptr<ConnectionDelegate>(shared_from_this()));
        link->setPairingDelegate(std::weak_ptr<ConnectionPairingDelegate>(shared_from_this()));
        open_.push_back(link);
        Json fields = {{"state", "Open"},
                       {"deviceId", optionalString(peerIdOf(link))},
                       {"deviceName", optionalString(peerNameOf(link))},
                       {"protocolVersion", link->peerProtocolVersion()},
                       {"peerAddress", link->peerAddress().description()},
                       {"pairingStatus", toString(link->pairingStatus())},
                       {"verificationCode", optionalString(link->verificationCode())}};
        fields.update(peerKindJson(link));
        emitEvent("state", fields);
    }

    // A link's Closed notice can reach us twice (two quick state changes both report the
    // later state); print it once.
    void linkClosed(const std::shared_ptr<Connection>& link, bool wasOpen) {
        if (!closed_.insert(link).second) return;
        std::erase(open_, link);
        emitEvent("state", {{"state", "Closed"},
              {"deviceId", optionalString(peerIdOf(link))},
              {"opened", wasOpen}});
    }

    std::shared_ptr<Configuration> config_;
    std::shared_ptr<EventLoopGroup> group_;
    std::shared_ptr<RunLoopMainQueue> main_;
    std::shared_ptr<FixedCapabilities> capabilities_;
    std::shared_ptr<testing::PayloadSaver> payloads_;
    std::shared_ptr<testing::LinkSetup> setup_;
    std::vector<std::shared_ptr<Connection>> open_;
    std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> closed_;
};

// A device service for tests: it speaks the packet types it is given, reports what it is asked
// and given as event lines, and fetches every payload that reaches it. Whatever the packet's
// type, it takes it: once in a device's handler chain it sees every packet of the device.
class EchoService final : public Service {
public:
    EchoService(Capabilities capabilities, std::shared_ptr<testing::PayloadSaver> payloads)
        : capabilities_(std::move(capabilities)), payloads_(std::move(payloads)) {}

    // Keyed under the ping service, whose packet types it speaks unless told otherwise.
    static const ServiceDescriptor& descriptor() { return knownService("org.zentrovia.services.ping"); }

    std::string id() const override { return descriptor().serviceId; }
    const std::set<std::string>& incomingCapabilities() const override { return capabilities_.incoming; }
    const std::set<std::string>& outgoingCapabilities() const override { return capabilities_.outgoing; }
    void setup(const std::shared_ptr<Device>& device) override { emitEvent("serviceSetup", {{"deviceId", device->id()}}); }
    void cleanup(const std::shared_ptr<Device>& device) override {
        emitEvent("serviceCleanup", {{"deviceId", device->id()}});
    }
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>&) override { return {}; }
    void performAction(int, const std::shared_ptr<Device>&) override {}
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& link) override {
        emitEvent("servicePacket", {{"deviceId", device->id()},
              {"transport", toString(link->transportKind())},
              {"packet", packetJson(packet)}});
        payloads_->fetch(packet, device->id());
        return true;
    }

private:
    const Capabilities capabilities_;
    const std::shared_ptr<testing::PayloadSaver> payloads_;
};

using testing::deviceJson;

// The device layer over the same transport roles: links that open go to a device manager,
// commands act on the device of the last link that opened.
class DeviceHarness : public DeviceManagerDelegate, public std::enable_shared_from_this<DeviceHarness> {
public:
    // With `lan`, the LAN transport finds and links peers by itself (`mdns`: also through DNS
    // service discovery) and hands its links to the device manager.
    struct Lan {
        bool enabled = false;
        bool mdns = true;
        // Sweep the subnet before each announcement, as the program does. Every probe of an
        // address nobody has takes an entry of the kernel's neighbour table, which all network
        // namespaces share: a test that announces many times leaves it out.
        bool sweep = true;
    };

    DeviceHarness(std::shared_ptr<Configuration> config, std::shared_ptr<EventLoopGroup> group,
                  std::shared_ptr<RunLoopMainQueue> main, bool autoAccept, Lan lan, std::optional<std::string> relay,
                  Capabilities capabilities, std::shared_ptr<testing::PayloadSaver> payloads)
        : config_(std::move(config)),
          group_(std::move(group)),
          main_(std::move(main)),
          autoAccept_(autoAccept),
          lan_(lan),
          relay_(std::move(relay)),
          capabilities_(std::move(capabilities)),
          payloads_(std::move(payloads)) {}

    void start() {
        services_ = std::make_shared<ServiceManager>();
        services_->add(std::make_shared<EchoService>(capabilities_, payloads_));
        services_->setConfiguration(config_);
        config_->setCapabilitiesDataSource(services_);
        manager_ = DeviceManager::create(config_, services_);
        manager_->setDelegate(std::weak_ptr<DeviceManagerDelegate>(shared_from_this()));
        if (relay_) startRelay();
        if (lan_.enabled) return startLan();
        // Stands in for the LAN transport when handing links over; it is never started.
        provider_ = ConnectionProvider::create(config_);
        setup_ = std::make_shared<testing::LinkSetup>(config_, group_);
        std::weak_ptr<DeviceHarness> weak = weak_from_this();
        setup_->setOpenHandler([weak](const std::shared_ptr<Connection>& link) {
            auto self = weak.lock();
            if (!self) return;
            if (auto id = peerIdOf(link)) self->current_ = *id;
            self->manager_->connectionProviderDidCreateConnection(*self->provider_, link);
        });
    }

    std::optional<std::uint16_t> listen(std::uint16_t port) {
        return setup_ ? setup_->listen(port) : std::nullopt;
    }
    bool connect(const Endpoint& endpoint) {
        return setup_ && setup_->connect(endpoint.address, endpoint.identity) != nullptr;
    }

    void command(const std::string& line) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb.empty()) return;
        if (verb == "quit") return quit();
        if (verb == "devices") return listDevices();
        if (verb == "announce") {
            NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
            return;
        }
        if (verb == "connect") {
            std::string error;
            auto endpoint = parseConnectArgument(argument, error);
            if (!endpoint) return commandError(verb, error);
            if (!connect(*endpoint)) commandError(verb, "could not create the link");
            return;
        }
        const bool display = verb.rfind("display-", 0) == 0;
        if (!display && verb != "request" && verb != "accept" && verb != "decline" && verb != "unpair" && verb != "send" &&
            verb != "send-payload" && verb != "send-payload-cut" && verb != "close") {
            return commandError(verb, "unknown command");
        }
        auto device = manager_->device(current_);
        if (!device) return commandError(verb, "no device");
        if (display) {
            if (!display_) display_ = std::make_shared<testing::DisplayClient>(main_, payloads_->directory() / "display.ppm");
            if (!display_->command(verb, argument, device)) commandError(verb, "unknown command");
            return;
        }
        if (runPairingCommand(*device, verb)) return;
        if (verb == "close") device->closeAllConnections();
        if (verb == "send" || verb == "send-payload" || verb == "send-payload-cut") send(device, verb, argument);
    }

    void quit() {
        if (display_) display_->stop();
        payloads_->closeAll();
        manager_->closeAllConnections();
        if (relayProvider_) relayProvider_->stop();
        if (setup_) setup_->stop();
        if (lan_.enabled && provider_) provider_->dispose();
        main_->stop();
    }

    void deviceManagerDidChangeDeviceState(DeviceManager&, const std::shared_ptr<Device>& device) override {
        // LAN and relay links reach the manager without us: commands go to the device last seen
        // reachable.
        if ((lan_.enabled || relay_) && device->isReachable()) current_ = device->id();
        emitEvent("device", deviceJson(device));
    }
    void deviceManagerDidReceivePairingRequest(DeviceManager&, const PairingRequest&,
                                               const std::shared_ptr<Device>& device) override {
        emitEvent("pairingRequest", {{"deviceId", device->id()}, {"verificationCode", optionalString(device->verificationCode())}});
        if (!autoAccept_) return;
        main_->post([weak = std::weak_ptr<Device>(device)] {
            if (auto target = weak.lock()) target->acceptPairing();
        });
    }

private:
    // Registers with the relay at `relay_` and links paired peers through it, dialling every
    // second. A phone has no relay policy of its own: every packet type passes here, so what
    // the relay carries is what the peer's policy let through.
    void startRelay() {
        auto settings = config_->userDefaults();
        settings->set(RelayConnectionProvider::enabledKey, true);
        settings->set(RelayConnectionProvider::hostKey, *relay_);
        for (const char* key : {RelayPolicy::allowClipboardKey, RelayPolicy::allowNotificationsKey,
                                RelayPolicy::allowRemoteInputKey}) {
            settings->set(key, true);
        }
        RelayTiming timing;
        timing.dialInterval = std::chrono::seconds(1);
        timing.initialBackoff = std::chrono::milliseconds(500);
        timing.maxBackoff = std::chrono::seconds(2);
        relayProvider_ = RelayConnectionProvider::create(config_, timing);
        relayProvider_->setDelegate(std::weak_ptr<RelayConnectionProviderDelegate>(manager_));
        relayProvider_->start();
    }

    void startLan() {
        ConnectionProvider::Environment environment;
        if (!lan_.mdns) environment.startMdns = [](MDNSDiscoveryProvider&, std::uint16_t) {};
        if (!lan_.sweep) environment.pingLocalNetwork = [] {};
        provider_ = ConnectionProvider::create(config_, std::move(environment));
        provider_->setDelegate(std::weak_ptr<ConnectionProviderDelegate>(manager_));
        // Posted when a usable path was seen; by the time it runs the services have (re)opened
        // or a restart has been put off.
        reachable_ = NotificationCenter::defaultCenter().addObserver(
            ConnectionProvider::networkBecameReachableNotification,
            [weak = weak_from_this()](const Notification&) {
                auto self = weak.lock();
                if (!self) return;
                self->main_->post([weak] {
                    if (auto harness = weak.lock()) harness->reportLan();
                });
            });
        provider_->start();
    }

    void reportLan() {
        emitEvent("lan", {{"started", provider_->isStarted()}, {"tcpPort", provider_->tcpListeningPort()}});
    }

    void commandError(const std::string& verb, const std::string& message) {
        emitEvent("error", {{"command", verb}, {"message", message}});
    }

    void listDevices() {
        using testing::deviceIds;
        emitEvent("devices", {{"unpaired", deviceIds(manager_->unpairedDevices())},
              {"paired", deviceIds(manager_->pairedDevices())},
              {"pairedReachable", deviceIds(manager_->pairedReachableDevices())},
              {"unavailable", deviceIds(manager_->unavailableDevices())}});
    }

    void send(const std::shared_ptr<Device>& device, const std::string& verb, const std::string& argument) {
        std::string error;
        auto packet = parsePacketCommand(verb, argument, error);
        if (!packet) return commandError(verb, error);
        device->send(*packet, sentReporter(*packet, device->id()));
    }

    std::shared_ptr<Configuration> config_;
    std::shared_ptr<EventLoopGroup> group_;
    std::shared_ptr<RunLoopMainQueue> main_;
    const bool autoAccept_;
    const Lan lan_;
    const std::optional<std::string> relay_;
    const Capabilities capabilities_;
    const std::shared_ptr<testing::PayloadSaver> payloads_;
    ObserverToken reachable_;
    std::shared_ptr<ServiceManager> services_;
    std::shared_ptr<DeviceManager> manager_;
    std::shared_ptr<testing::LinkSetup> setup_;
    std::shared_ptr<ConnectionProvider> provider_;
    std::shared_ptr<RelayConnectionProvider> relayProvider_;
    std::string current_;
    std::shared_ptr<testing::DisplayClient> display_;
};

// Reads stdin on its own thread and hands each line to the main queue; end of input quits,
// so a harness whose driver died does not linger.
template <class H>
void readCommands(std::shared_ptr<RunLoopMainQueue> main, std::weak_ptr<H> harness) {
    testing::readLines([&](std::string line) {
        main->post([harness, line = std::move(line)] {
            if (auto self = harness.lock()) self->command(line);
        });
    });
    main->post([harness] {
        if (auto self = harness.lock()) self->quit();
    });
}

// Listens and connects as the flags ask, printing the identity line first; exits on failure.
template <class H>
void serve(H& harness, const Configuration& config, std::optional<std::uint16_t> listenPort,
           const std::optional<Endpoint>& endpoint) {
    Json port = nullptr;
    Json extra = Json::object();
    if (listenPort) {
        auto bound = harness.listen(*listenPort);
        if (!bound) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", unsigned(*listenPort));
            std::exit(1);
        }
        port = *bound;
        extra["tcpPort"] = *bound;
    }
    emitEvent("identity", {{"packet", packetJson(DataPacket::identityPacket(extra, config))}, {"port", port}});
    if (endpoint && !harness.connect(*endpoint)) {
        std::fputs("could not create the outgoing link\n", stderr);
        std::exit(1);
    }
}

// "a,b,c" as a set; empty items are skipped, so "" is no capability.
std::set<std::string> parseCapabilityList(std::string_view text) {
    std::set<std::string> result;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        if (!item.empty()) result.emplace(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return result;
}

// The program keeps the host type as an index in its preferences; that index for `text`.
std::optional<long long> hostTypeIndex(std::string_view text) {
    const auto type = deviceTypeFromString(text);
    if (!type || *type == DeviceType::Unknown) return std::nullopt;
    for (long long index = 0;; ++index) {
        const DeviceType candidate = deviceTypeFromHostIndex(index);
        if (candidate == *type) return index;
        if (candidate == DeviceType::Unknown) return std::nullopt;
    }
}

int run(int argc, char** argv) {
    std::optional<std::string> home, name, connectTo, peerIdentity, payloadDir, relay;
    std::optional<std::set<std::string>> incoming, outgoing;
    std::optional<long long> typeIndex;
    std::optional<std::uint16_t> listenPort;
    bool devices = false;
    bool autoAccept = false;
    DeviceHarness::Lan lan;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (flag == "--devices" || flag == "--auto-accept") {
            (flag == "--devices" ? devices : autoAccept) = true;
            continue;
        }
        if (flag == "--lan" || flag == "--no-mdns" || flag == "--no-sweep") {
            (flag == "--lan" ? lan.enabled : flag == "--no-mdns" ? lan.mdns : lan.sweep) = flag == "--lan";
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value for %s\n%s", flag.c_str(), usage);
            return 2;
        }
        const std::string value = argv[++i];
        if (flag == "--home") {
            home = value;
        } else if (flag == "--name") {
            name = value;
        } else if (flag == "--listen") {
            listenPort = parsePort(value);
            if (!listenPort) {
                std::fprintf(stderr, "bad port: %s\n", value.c_str());
                return 2;
            }
        } else if (flag == "--connect") {
            connectTo = value;
        } else if (flag == "--peer-identity") {
            peerIdentity = value;
        } else if (flag == "--type") {
            typeIndex = hostTypeIndex(value);
            if (!typeIndex) {
                std::fprintf(stderr, "bad device type: %s\n", value.c_str());
                return 2;
            }
        } else if (flag == "--incoming-capabilities") {
            incoming = parseCapabilityList(value);
        } else if (flag == "--outgoing-capabilities") {
            outgoing = parseCapabilityList(value);
        } else if (flag == "--payload-dir") {
            payloadDir = value;
        } else if (flag == "--relay") {
            relay = value;
        } else {
            std::fprintf(stderr, "unknown flag %s\n%s", flag.c_str(), usage);
            return 2;
        }
    }
    if (lan.enabled || relay) devices = true;
    if (!home || connectTo.has_value() != peerIdentity.has_value() || (autoAccept && !devices) ||
        ((!lan.mdns || !lan.sweep) && !lan.enabled) || (lan.enabled && (listenPort || connectTo))) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::optional<Endpoint> endpoint;
    if (connectTo) {
        std::string error;
        endpoint = parseEndpoint(*connectTo, *peerIdentity, error);
        if (!endpoint) {
            std::fprintf(stderr, "--connect: %s\n", error.c_str());
            return 2;
        }
    }

    // Before anything reads a path.
    std::error_code ec;
    std::filesystem::create_directories(*home, ec);
    ::setenv("ORBILANE_HOME", std::filesystem::absolute(*home).c_str(), 1);

    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    auto config = std::make_shared<HarnessConfiguration>(
        UserDefaults::standard(), Configuration::Environment{FileKeychain::standard(), nullptr, nullptr},
        name.value_or(""));
    if (!config->hostCertificate()) {
        std::fputs("no host identity could be read or created\n", stderr);
        return 1;
    }
    // Where the program's preferences keep it, so the identity is built as the program builds it.
    if (typeIndex) config->userDefaults()->set(Configuration::hostDeviceTypeKey, *typeIndex);
    // Without services, link mode speaks nothing unless told; device mode's test service
    // speaks ping by default.
    Capabilities capabilities;
    if (devices) {
        capabilities = {EchoService::descriptor().incomingCapabilities, EchoService::descriptor().outgoingCapabilities};
    }
    if (incoming) capabilities.incoming = *incoming;
    if (outgoing) capabilities.outgoing = *outgoing;
    auto payloads = std::make_shared<testing::PayloadSaver>(
        payloadDir ? std::filesystem::absolute(*payloadDir) : std::filesystem::absolute(*home) / "payloads",
        reportPayload);
    auto group = std::make_shared<EventLoopGroup>("lan");
    if (devices) {
        auto harness = std::make_shared<DeviceHarness>(config, group, main, autoAccept, lan, relay, capabilities, payloads);
        harness->start();
        serve(*harness, *config, listenPort, endpoint);
        std::thread(readCommands<DeviceHarness>, main, std::weak_ptr<DeviceHarness>(harness)).detach();
        main->run();
    } else {
        auto harness = std::make_shared<Harness>(config, group, main, capabilities, payloads);
        harness->start();
        serve(*harness, *config, listenPort, endpoint);
        std::thread(readCommands<Harness>, main, std::weak_ptr<Harness>(harness)).detach();
        main->run();
    }

    group->shutdown();
    // The settings are written on a queue of their own; what it has not written yet goes now.
    config->userDefaults()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // The stdin reader may still be blocked in read(); leave without unwinding it.
    std::_Exit(0);
}
}  // namespace
}  // namespace orbilane

int main(int argc, char** argv) { return orbilane::run(argc, argv); }
