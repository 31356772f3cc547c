#include "SimulatedUsbPhone.h"

#include <algorithm>
#include <cstring>

namespace orbilane::testing {

namespace {

class SimulatedUsbDevice final : public UsbDevice {
public:
    SimulatedUsbDevice(std::shared_ptr<SimulatedUsbPhone> phone, std::uint16_t vendor, std::uint16_t product, bool forbidden)
        : phone_(std::move(phone)), vendor_(vendor), product_(product), forbidden_(forbidden) {}

    std::uint16_t vendorId() const override { return vendor_; }
    std::uint16_t productId() const override { return product_; }
    UsbStatus open() override {
        if (forbidden_) return usbErrorAccess;
        if (!open_ && phone_) ++phone_->openHandles;
        open_ = true;
        return usbSuccess;
    }
    void close() override {
        if (open_ && phone_) --phone_->openHandles;
        open_ = false;
    }
    ~SimulatedUsbDevice() override { close(); }
    UsbStatus control(std::uint8_t requestType, std::uint8_t request, std::uint16_t, std::uint16_t index,
                      std::uint8_t* data, std::uint16_t length, unsigned, int* transferred) override {
        *transferred = 0;
        if (!open_) return usbErrorNoDevice;
        if (!phone_ || phone_->accessoryMode) return usbErrorPipe;
        if (requestType == 0xC0 && request == 51) {
            ++phone_->getProtocolRequests;
            const int n = std::min<int>(phone_->protocolReplyLength, length);
            const std::uint8_t reply[2] = {static_cast<std::uint8_t>(phone_->protocolVersion & 0xFF),
                                           static_cast<std::uint8_t>(phone_->protocolVersion >> 8)};
            std::memcpy(data, reply, static_cast<std::size_t>(std::max(n, 0)));
            *transferred = n;
            return usbSuccess;
        }
        if (requestType == 0x40 && request == 52) {
            if (static_cast<int>(index) == phone_->refuseString) return usbErrorPipe;
            phone_->strings[index] = std::string(reinterpret_cast<const char*>(data), length);
            *transferred = length;
            return usbSuccess;
        }
        if (requestType == 0x40 && request == 53) {
            ++phone_->startRequests;
            if (phone_->refuseStart) return usbErrorPipe;
            phone_->pollsSinceStart = 0;
            return usbSuccess;
        }
        return usbErrorPipe;
    }
    std::optional<int> configuration() override { return phone_ ? std::optional<int>(phone_->configurationValue) : 0; }
    std::optional<int> firstConfigurationValue() override { return 1; }
    UsbStatus setConfiguration(int value) override {
        if (phone_) phone_->configurationValue = value;
        return usbSuccess;
    }
    std::vector<UsbInterfaceInfo> interfaces() override {
        if (!phone_ || !phone_->accessoryMode) return {{0, {{0x81, UsbTransferType::interrupt, 64}}}};
        UsbInterfaceInfo accessory{0, {{0x81, UsbTransferType::bulk, 512}}};
        if (!phone_->withoutBulkOut) accessory.endpoints.push_back({0x02, UsbTransferType::bulk, 512});
        return {accessory};
    }
    UsbStatus claimInterface(int) override {
        if (phone_) phone_->detachedKernelDriver = true;
        return open_ ? usbSuccess : usbErrorNoDevice;
    }
    void releaseInterface(int) override {}
    UsbStatus bulkWrite(std::uint8_t endpoint, const std::uint8_t* data, int length, int* transferred, unsigned) override {
        *transferred = 0;
        if (!open_ || !phone_ || endpoint != 0x02) return usbErrorNoDevice;
        std::lock_guard lock(phone_->mutex);
        if (phone_->stallWrites > 0) {
            --phone_->stallWrites;
            return usbErrorPipe;
        }
        int n = length;
        if (phone_->shortWriteLimit > 0 && n > phone_->shortWriteLimit) n = phone_->shortWriteLimit;
        phone_->writeSizes.push_back(n);
        phone_->received.insert(phone_->received.end(), data, data + n);
        *transferred = n;
        return n == length ? usbSuccess : usbErrorTimeout;
    }
    UsbStatus clearHalt(std::uint8_t) override {
        if (phone_) ++phone_->clearHalts;
        return usbSuccess;
    }

private:
    std::shared_ptr<SimulatedUsbPhone> phone_;
    std::uint16_t vendor_, product_;
    bool forbidden_;
    bool open_ = false;
};

}  // namespace

std::shared_ptr<SimulatedUsbPhone> SimulatedUsbBus::addPhone() {
    auto phone = std::make_shared<SimulatedUsbPhone>();
    entries_.push_back({phone, 0x18D1, 0x4EE7, false});
    return phone;
}

void SimulatedUsbBus::addOtherDevice(std::uint16_t vendor, std::uint16_t product) {
    entries_.push_back({nullptr, vendor, product, false});
}

void SimulatedUsbBus::addForbiddenDevice(std::uint16_t vendor, std::uint16_t product) {
    entries_.push_back({nullptr, vendor, product, true});
}

std::vector<std::shared_ptr<UsbDevice>> SimulatedUsbBus::devices() {
    ++listings;
    std::vector<std::shared_ptr<UsbDevice>> out;
    for (auto& entry : entries_) {
        if (entry.phone && entry.phone->startRequests > 0 && !entry.phone->accessoryMode) {
            // Off the bus while it re-enumerates.
            if (++entry.phone->pollsSinceStart < entry.phone->pollsUntilBack) continue;
            entry.phone->accessoryMode = true;
        }
        if (entry.phone && entry.phone->accessoryMode) {
            out.push_back(std::make_shared<SimulatedUsbDevice>(entry.phone, 0x18D1, entry.phone->accessoryProduct, false));
        } else {
            out.push_back(std::make_shared<SimulatedUsbDevice>(entry.phone, entry.vendor, entry.product, entry.forbidden));
        }
    }
    return out;
}

}  // namespace orbilane::testing
