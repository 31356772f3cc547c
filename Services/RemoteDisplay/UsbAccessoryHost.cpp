#include "Services/RemoteDisplay/UsbAccessoryHost.h"

#include "Platform/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace orbilane {

namespace {

const Logger& log() { return Logger::services(); }

constexpr std::uint8_t vendorIn = 0xC0;   // device to host, vendor, device
constexpr std::uint8_t vendorOut = 0x40;  // host to device, vendor, device
constexpr std::uint8_t getProtocol = 51;
constexpr std::uint8_t sendString = 52;
constexpr std::uint8_t startAccessory = 53;
constexpr unsigned controlTimeoutMs = 1000;

std::string hex32(UsbStatus status) { return fmt::format("{:x}", static_cast<std::uint32_t>(status)); }

}  // namespace

std::string UsbAccessoryHost::Error::description() const {
    switch (kind) {
        case Kind::handshakeFailed: return "The USB connection could not be set up: " + detail;
        case Kind::interfaceUnavailable: return "The USB data connection could not be opened: " + detail;
        case Kind::noAndroidDevice:
            return "No Android device is connected by USB. Plug it in with a cable that carries data, not only power.";
        case Kind::notAccessoryCapable: return "The connected device did not accept a USB accessory connection.";
        case Kind::noPermission:
            return "This user may not open the USB device. Install Orbilane's udev rule (70-orbilane-accessory.rules) "
                   "and plug the device in again.";
    }
    return {};
}

const std::vector<std::string>& UsbAccessoryHost::identification() {
    static const std::vector<std::string> strings = {
        "Orbilane", "Orbilane Display", "Extra display for your computer", "1.0", "https://orbilane.invalid/display",
        "0000000000000001",
    };
    return strings;
}

UsbAccessoryHost::UsbAccessoryHost(std::shared_ptr<UsbBackend> backend, Sleep sleep)
    : backend_(std::move(backend)), sleep_(std::move(sleep)) {
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

UsbAccessoryHost::~UsbAccessoryHost() { close(); }

std::optional<UsbAccessoryHost::Error> UsbAccessoryHost::connect() {
    if (!backend_) return Error{Error::Kind::interfaceUnavailable, "USB enumeration failed"};
    if (!openAccessoryInterface()) return std::nullopt;

    bool permissionDenied = false;
    auto phone = findAndroidDevice(permissionDenied);
    if (!phone) {
        if (permissionDenied || permissionDenied_) return Error{Error::Kind::noPermission, {}};
        return Error{Error::Kind::noAndroidDevice, {}};
    }
    auto handshake = startAccessoryMode(*phone);
    phone->close();
    phone.reset();
    if (handshake) return handshake;

    for (int attempt = 1; attempt <= reappearPolls; ++attempt) {
        sleep_(pollInterval);
        if (!openAccessoryInterface()) {
            note(fmt::format("pipe open after {}ms", attempt * pollInterval.count()));
            return std::nullopt;
        }
    }
    return Error{Error::Kind::interfaceUnavailable, "the device did not reappear in accessory mode"};
}

std::optional<UsbAccessoryHost::Error> UsbAccessoryHost::openAccessoryInterface() {
    permissionDenied_ = false;
    for (auto& device : backend_->devices()) {
        const auto product = device->productId();
        if (device->vendorId() != accessoryVendor || product < firstAccessoryProduct || product > lastAccessoryProduct) {
            continue;
        }
        const UsbStatus opened = device->open();
        if (opened == usbErrorAccess) {
            permissionDenied_ = true;
            log().error("USB accessory {:04x}:{:04x}: permission denied", device->vendorId(), product);
            continue;
        }
        if (opened != usbSuccess) continue;
        configureIfNeeded(*device);
        if (!claimBulkInterface(*device)) {
            device_ = device;
            return std::nullopt;
        }
        device->close();
    }
    return Error{Error::Kind::interfaceUnavailable, "no device is in accessory mode"};
}

void UsbAccessoryHost::configureIfNeeded(UsbDevice& device) {
    if (auto current = device.configuration(); current && *current != 0) {
        log().debug("USB accessory already configured ({})", *current);
        return;
    }
    auto value = device.firstConfigurationValue();
    if (!value) {
        note("no configuration descriptor");
        return;
    }
    const UsbStatus status = device.setConfiguration(*value);
    note(fmt::format("set configuration {} -> 0x{}", *value, hex32(status)));
}

std::optional<UsbAccessoryHost::Error> UsbAccessoryHost::claimBulkInterface(UsbDevice& device) {
    const auto interfaces = device.interfaces();
    if (interfaces.empty()) return Error{Error::Kind::interfaceUnavailable, "no interfaces"};
    for (const auto& interface : interfaces) {
        if (device.claimInterface(interface.number) != usbSuccess) continue;
        for (std::size_t i = 0; i < interface.endpoints.size(); ++i) {
            const auto& endpoint = interface.endpoints[i];
            note(fmt::format("pipe {}: direction={} type={} maxPacket={}", i + 1, endpoint.isOut() ? 0 : 1,
                             static_cast<int>(endpoint.type), endpoint.maxPacketSize));
            if (endpoint.type == UsbTransferType::bulk && endpoint.isOut()) {
                outEndpoint_ = endpoint.address;
                interfaceNumber_ = interface.number;
                note(fmt::format("using bulk-out pipe {}, max packet {}", i + 1, endpoint.maxPacketSize));
                return std::nullopt;
            }
        }
        device.releaseInterface(interface.number);
    }
    return Error{Error::Kind::interfaceUnavailable, "no bulk endpoint"};
}

std::shared_ptr<UsbDevice> UsbAccessoryHost::findAndroidDevice(bool& permissionDenied) {
    for (auto& device : backend_->devices()) {
        const UsbStatus opened = device->open();
        if (opened == usbErrorAccess) permissionDenied = true;
        if (opened != usbSuccess) {
            device->close();
            continue;
        }
        std::uint8_t version[2] = {};
        int transferred = 0;
        const UsbStatus status =
            device->control(vendorIn, getProtocol, 0, 0, version, sizeof version, controlTimeoutMs, &transferred);
        const int protocol = version[0] | (version[1] << 8);
        if (status == usbSuccess && transferred == 2 && protocol != 0) return device;
        device->close();
    }
    return nullptr;
}

std::optional<UsbAccessoryHost::Error> UsbAccessoryHost::startAccessoryMode(UsbDevice& device) {
    const auto& strings = identification();
    for (std::size_t index = 0; index < strings.size(); ++index) {
        std::vector<std::uint8_t> data(strings[index].begin(), strings[index].end());
        data.push_back(0);
        int transferred = 0;
        const UsbStatus status = device.control(vendorOut, sendString, 0, static_cast<std::uint16_t>(index), data.data(),
                                                static_cast<std::uint16_t>(data.size()), controlTimeoutMs, &transferred);
        if (status != usbSuccess) {
            return Error{Error::Kind::handshakeFailed, fmt::format("identifying the accessory failed at string {}", index)};
        }
    }
    int transferred = 0;
    if (device.control(vendorOut, startAccessory, 0, 0, nullptr, 0, controlTimeoutMs, &transferred) != usbSuccess) {
        return Error{Error::Kind::handshakeFailed, "the device refused to enter accessory mode"};
    }
    log().info("AOA handshake sent; waiting for the device to re-enumerate");
    return std::nullopt;
}

std::optional<UsbAccessoryHost::Error> UsbAccessoryHost::write(std::span<const std::uint8_t> data) {
    if (!device_) return Error{Error::Kind::interfaceUnavailable, "not connected"};
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t chunk = std::min(data.size() - offset, chunkSize);
        std::size_t sent = 0;
        UsbStatus status = usbSuccess;
        int failures = 0;
        // A transfer cut short by its time-out keeps what went out; the rest is sent again.
        while (sent < chunk) {
            int transferred = 0;
            status = device_->bulkWrite(outEndpoint_, data.data() + offset + sent, static_cast<int>(chunk - sent),
                                        &transferred, writeTimeoutMs);
            sent += static_cast<std::size_t>(std::max(transferred, 0));
            if (status == usbSuccess && transferred > 0) continue;
            if (++failures >= writeAttempts) break;
            device_->clearHalt(outEndpoint_);
        }
        bytesWritten_ += sent;
        if (sent < chunk) {
            lastWriteError_ = fmt::format("write of {} B failed (0x{}) after {} attempts", chunk, hex32(status), writeAttempts);
            return Error{Error::Kind::interfaceUnavailable, *lastWriteError_};
        }
        offset += chunk;
    }
    if (!loggedFirstWrite_) {
        loggedFirstWrite_ = true;
        note(fmt::format("first {} B written to pipe {}", data.size(), outEndpoint_));
    }
    return std::nullopt;
}

void UsbAccessoryHost::close() {
    if (!device_) return;
    if (interfaceNumber_ >= 0) device_->releaseInterface(interfaceNumber_);
    device_->close();
    device_.reset();
    interfaceNumber_ = -1;
}

void UsbAccessoryHost::note(std::string text) {
    log().info("USB accessory: {}", text);
    diagnostics_.push_back(std::move(text));
}

}  // namespace orbilane
