#pragma once
// The USB bus as the accessory link needs it: list the devices, open one, send control
// requests, choose a configuration, claim an interface and write to a bulk endpoint. The
// program's backend is libusb (LibusbBackend); tests use a simulated phone. Statuses are
// libusb's codes: 0 for success, negative for an error. Calls block; never on the main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

using UsbStatus = int;

inline constexpr UsbStatus usbSuccess = 0;
// libusb's codes of the errors the accessory link tells apart.
inline constexpr UsbStatus usbErrorAccess = -3;
inline constexpr UsbStatus usbErrorNoDevice = -4;
inline constexpr UsbStatus usbErrorTimeout = -7;
inline constexpr UsbStatus usbErrorPipe = -9;

// bmAttributes & 3 of an endpoint descriptor.
enum class UsbTransferType : std::uint8_t { control = 0, isochronous = 1, bulk = 2, interrupt = 3 };

struct UsbEndpointInfo {
    std::uint8_t address = 0;  // bit 7 set: in (device to host)
    UsbTransferType type = UsbTransferType::bulk;
    std::uint16_t maxPacketSize = 0;
    bool isOut() const { return (address & 0x80) == 0; }
};

struct UsbInterfaceInfo {
    int number = 0;
    std::vector<UsbEndpointInfo> endpoints;
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    virtual std::uint16_t vendorId() const = 0;
    virtual std::uint16_t productId() const = 0;

    virtual UsbStatus open() = 0;
    // Releases claimed interfaces and closes; harmless when not open.
    virtual void close() = 0;

    // A control transfer; `data` holds `length` bytes to send or room for them to come back.
    // The bytes moved are in *transferred.
    virtual UsbStatus control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                              std::uint8_t* data, std::uint16_t length, unsigned timeoutMs, int* transferred) = 0;
    // The active configuration's value (0: unconfigured); nothing when it cannot be read.
    virtual std::optional<int> configuration() = 0;
    // The value of the first configuration descriptor; nothing when there is none.
    virtual std::optional<int> firstConfigurationValue() = 0;
    virtual UsbStatus setConfiguration(int value) = 0;
    // The interfaces of the active configuration (first alternate setting of each).
    virtual std::vector<UsbInterfaceInfo> interfaces() = 0;
    // Detaches a kernel driver bound to the interface first.
    virtual UsbStatus claimInterface(int number) = 0;
    virtual void releaseInterface(int number) = 0;
    virtual UsbStatus bulkWrite(std::uint8_t endpoint, const std::uint8_t* data, int length, int* transferred,
                                unsigned timeoutMs) = 0;
    // Clears a stall on the host's side and the device's.
    virtual UsbStatus clearHalt(std::uint8_t endpoint) = 0;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;
    // The devices on the bus now, unopened, in the bus's order.
    virtual std::vector<std::shared_ptr<UsbDevice>> devices() = 0;
};

// libusb's name of a status ("LIBUSB_ERROR_PIPE").
std::string usbStatusName(UsbStatus status);

// The program's backend; null when libusb cannot start.
std::shared_ptr<UsbBackend> makeLibusbBackend();

}  // namespace orbilane
