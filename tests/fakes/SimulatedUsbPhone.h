#pragma once
// A USB bus with one simulated Android phone on it: it answers the accessory handshake,
// leaves the bus and comes back as an accessory after a given number of polls, records the
// identification strings and every byte written to its bulk-out endpoint, and stalls on
// command. Other devices (a mouse that answers nothing, one that refuses to open) can sit on
// the bus beside it.
//
//     auto bus = std::make_shared<SimulatedUsbBus>();
//     auto phone = bus->addPhone();
//     UsbAccessoryHost host(bus, [](auto) {});

#include "Platform/UsbBackend.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orbilane::testing {

class SimulatedUsbPhone {
public:
    // What the phone answers to "get protocol" (0: not an accessory-capable phone).
    int protocolVersion = 2;
    // Bytes the phone returns for "get protocol"; fewer than 2 is a broken answer.
    int protocolReplyLength = 2;
    // Polls (device listings) after "start accessory" before the phone is back.
    int pollsUntilBack = 2;
    // Reject the string of this index (-1: none), or "start accessory".
    int refuseString = -1;
    bool refuseStart = false;
    // Lets the accessory come back without a bulk-out endpoint.
    bool withoutBulkOut = false;
    // The next this-many bulk writes fail with a stall.
    int stallWrites = 0;
    // A write moves at most this many bytes before timing out (0: all).
    int shortWriteLimit = 0;
    bool accessoryMode = false;
    std::uint16_t accessoryProduct = 0x2D01;
    int configurationValue = 0;

    std::map<int, std::string> strings;
    int getProtocolRequests = 0;
    int startRequests = 0;
    int clearHalts = 0;
    std::vector<int> writeSizes;
    std::vector<std::uint8_t> received;
    // Held while a write records; a test reading `received` from another thread takes it.
    std::mutex mutex;
    int pollsSinceStart = 0;
    bool detachedKernelDriver = false;
    // Handles of the phone open now.
    int openHandles = 0;
};

class SimulatedUsbBus final : public UsbBackend {
public:
    std::shared_ptr<SimulatedUsbPhone> addPhone();
    // A device that is not a phone: it opens but answers no vendor request.
    void addOtherDevice(std::uint16_t vendor = 0x046D, std::uint16_t product = 0xC077);
    // A device this user may not open.
    void addForbiddenDevice(std::uint16_t vendor = 0x18D1, std::uint16_t product = 0x4EE1);

    std::vector<std::shared_ptr<UsbDevice>> devices() override;
    int listings = 0;

private:
    struct Entry {
        std::shared_ptr<SimulatedUsbPhone> phone;
        std::uint16_t vendor = 0, product = 0;
        bool forbidden = false;
    };
    std::vector<Entry> entries_;
};

}  // namespace orbilane::testing
