#pragma once
// This desktop's end of the Android Open Accessory link (version 1): finds a phone on the USB
// bus, switches it into accessory mode with our identification strings, finds it again as an
// accessory, claims the interface with a bulk-out endpoint and writes byte streams there. The
// display stream writes one stream frame per access unit through it.
//
// connect() blocks for up to about 10 s; write() and close() come from one thread at a time,
// only after connect() returned (the streamer's). Nothing is locked.

#include "Platform/UsbBackend.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbilane {

class UsbAccessoryHost {
public:
    struct Error {
        enum class Kind { handshakeFailed, interfaceUnavailable, noAndroidDevice, notAccessoryCapable, noPermission };
        Kind kind;
        std::string detail;
        // The text the user sees.
        std::string description() const;
    };

    // The accessory ids a phone comes back with (vendor 0x18D1, products 0x2D00 to 0x2D05).
    static constexpr std::uint16_t accessoryVendor = 0x18D1;
    static constexpr std::uint16_t firstAccessoryProduct = 0x2D00;
    static constexpr std::uint16_t lastAccessoryProduct = 0x2D05;
    static constexpr std::size_t chunkSize = 16384;
    static constexpr unsigned writeTimeoutMs = 2000;
    static constexpr int writeAttempts = 3;
    static constexpr int reappearPolls = 40;
    static constexpr std::chrono::milliseconds pollInterval{250};

    // The six identification strings, in their index order.
    static const std::vector<std::string>& identification();

    using Sleep = std::function<void(std::chrono::milliseconds)>;
    // `sleep` waits between the polls for the re-enumerated phone (a real sleep by default).
    explicit UsbAccessoryHost(std::shared_ptr<UsbBackend> backend, Sleep sleep = {});
    ~UsbAccessoryHost();
    UsbAccessoryHost(const UsbAccessoryHost&) = delete;
    UsbAccessoryHost& operator=(const UsbAccessoryHost&) = delete;

    std::optional<Error> connect();
    std::optional<Error> write(std::span<const std::uint8_t> data);
    void close();

    bool isConnected() const { return device_ != nullptr; }
    std::uint8_t outEndpoint() const { return outEndpoint_; }
    std::uint64_t bytesWritten() const { return bytesWritten_; }
    const std::vector<std::string>& diagnostics() const { return diagnostics_; }
    const std::optional<std::string>& lastWriteError() const { return lastWriteError_; }

private:
    std::optional<Error> openAccessoryInterface();
    std::shared_ptr<UsbDevice> findAndroidDevice(bool& permissionDenied);
    std::optional<Error> startAccessoryMode(UsbDevice& device);
    void configureIfNeeded(UsbDevice& device);
    std::optional<Error> claimBulkInterface(UsbDevice& device);
    void note(std::string text);

    std::shared_ptr<UsbBackend> backend_;
    Sleep sleep_;
    std::shared_ptr<UsbDevice> device_;
    int interfaceNumber_ = -1;
    std::uint8_t outEndpoint_ = 0;
    std::uint64_t bytesWritten_ = 0;
    bool loggedFirstWrite_ = false;
    std::vector<std::string> diagnostics_;
    std::optional<std::string> lastWriteError_;
    // Devices that refused to open for lack of permission, seen by the last search.
    bool permissionDenied_ = false;
};

}  // namespace orbilane
