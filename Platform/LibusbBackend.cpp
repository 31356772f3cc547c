#include "Platform/UsbBackend.h"

#include "Platform/Log.h"

#include <libusb.h>

#include <mutex>

namespace orbilane {

std::string usbStatusName(UsbStatus status) { return libusb_error_name(status); }

namespace {

class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(std::shared_ptr<libusb_context> context, libusb_device* device) : context_(std::move(context)), device_(libusb_ref_device(device)) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device_, &descriptor) == 0) {
            vendor_ = descriptor.idVendor;
            product_ = descriptor.idProduct;
        }
    }
    ~LibusbDevice() override {
        close();
        libusb_unref_device(device_);
    }

    std::uint16_t vendorId() const override { return vendor_; }
    std::uint16_t productId() const override { return product_; }

    UsbStatus open() override {
        if (handle_) return usbSuccess;
        return libusb_open(device_, &handle_);
    }
    void close() override {
        if (!handle_) return;
        for (int number : claimed_) libusb_release_interface(handle_, number);
        claimed_.clear();
        libusb_close(handle_);
        handle_ = nullptr;
    }
    UsbStatus control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                      std::uint8_t* data, std::uint16_t length, unsigned timeoutMs, int* transferred) override {
        *transferred = 0;
        if (!handle_) return LIBUSB_ERROR_NO_DEVICE;
        const int result = libusb_control_transfer(handle_, requestType, request, value, index, data, length, timeoutMs);
        if (result < 0) return result;
        *transferred = result;
        return usbSuccess;
    }
    std::optional<int> configuration() override {
        if (!handle_) return std::nullopt;
        int value = 0;
        if (libusb_get_configuration(handle_, &value) != 0) return std::nullopt;
        return value;
    }
    std::optional<int> firstConfigurationValue() override {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor(device_, 0, &config) != 0 || !config) return std::nullopt;
        const int value = config->bConfigurationValue;
        libusb_free_config_descriptor(config);
        return value;
    }
    UsbStatus setConfiguration(int value) override {
        return handle_ ? libusb_set_configuration(handle_, value) : LIBUSB_ERROR_NO_DEVICE;
    }
    std::vector<UsbInterfaceInfo> interfaces() override {
        std::vector<UsbInterfaceInfo> out;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device_, &config) != 0 || !config) return out;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            if (interface.num_altsetting < 1) continue;
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            UsbInterfaceInfo info;
            info.number = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                info.endpoints.push_back({endpoint.bEndpointAddress,
                                          static_cast<UsbTransferType>(endpoint.bmAttributes & 3),
                                          endpoint.wMaxPacketSize});
            }
            out.push_back(std::move(info));
        }
        libusb_free_config_descriptor(config);
        return out;
    }
    UsbStatus claimInterface(int number) override {
        if (!handle_) return LIBUSB_ERROR_NO_DEVICE;
        if (libusb_kernel_driver_active(handle_, number) == 1) {
            const int detached = libusb_detach_kernel_driver(handle_, number);
            if (detached != 0) Logger::services().info("USB: could not detach the kernel driver ({})", libusb_error_name(detached));
        }
        const int result = libusb_claim_interface(handle_, number);
        if (result == 0) claimed_.push_back(number);
        return result;
    }
    void releaseInterface(int number) override {
        if (!handle_) return;
        libusb_release_interface(handle_, number);
        std::erase(claimed_, number);
    }
    UsbStatus bulkWrite(std::uint8_t endpoint, const std::uint8_t* data, int length, int* transferred,
                        unsigned timeoutMs) override {
        *transferred = 0;
        if (!handle_) return LIBUSB_ERROR_NO_DEVICE;
        return libusb_bulk_transfer(handle_, endpoint, const_cast<std::uint8_t*>(data), length, transferred, timeoutMs);
    }
    UsbStatus clearHalt(std::uint8_t endpoint) override {
        return handle_ ? libusb_clear_halt(handle_, endpoint) : LIBUSB_ERROR_NO_DEVICE;
    }

private:
    std::shared_ptr<libusb_context> context_;
    libusb_device* device_;
    libusb_device_handle* handle_ = nullptr;
    std::vector<int> claimed_;
    std::uint16_t vendor_ = 0;
    std::uint16_t product_ = 0;
};

class LibusbBackend final : public UsbBackend {
public:
    explicit LibusbBackend(std::shared_ptr<libusb_context> context) : context_(std::move(context)) {}

    std::vector<std::shared_ptr<UsbDevice>> devices() override {
        std::vector<std::shared_ptr<UsbDevice>> out;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context_.get(), &list);
        if (count < 0) {
            Logger::services().error("USB enumeration failed: {}", libusb_error_name(static_cast<int>(count)));
            return out;
        }
        for (ssize_t i = 0; i < count; ++i) out.push_back(std::make_shared<LibusbDevice>(context_, list[i]));
        libusb_free_device_list(list, 1);
        return out;
    }

private:
    std::shared_ptr<libusb_context> context_;
};

}  // namespace

std::shared_ptr<UsbBackend> makeLibusbBackend() {
    libusb_context* raw = nullptr;
    const int result = libusb_init(&raw);
    if (result != 0) {
        Logger::services().error("libusb could not start: {}", libusb_error_name(result));
        return nullptr;
    }
    return std::make_shared<LibusbBackend>(std::shared_ptr<libusb_context>(raw, libusb_exit));
}

}  // namespace orbilane
