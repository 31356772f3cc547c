#pragma once
// What a pairing window shows: its state, the device as it was when the window opened, the
// verification code and the peer's protocol version, and the answers the window gives. Every
// published field has its own change signal, emitted only when the value really changes; the
// view and the window controller listen to them. Main thread only.

#include "Core/Configuration/DeviceType.h"
#include "Core/Devices/PairingWindowPresenter.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

class Device;

class PairingViewModel : public QObject {
    Q_OBJECT

public:
    using Callback = std::function<void()>;

    // Reads the device once: name, type, and the code and protocol version of its first link.
    PairingViewModel(const std::shared_ptr<Device>& device, PairingState state, QObject* parent = nullptr);
    // From values, for a window without a live device behind it.
    PairingViewModel(PairingState state, std::string deviceName, DeviceType deviceType,
                     std::optional<std::string> verificationCode, std::optional<std::uint64_t> peerProtocolVersion,
                     QObject* parent = nullptr);

    PairingState state() const { return state_; }
    const std::string& deviceName() const { return deviceName_; }
    DeviceType deviceType() const { return deviceType_; }
    const std::optional<std::string>& verificationCode() const { return verificationCode_; }
    const std::optional<std::uint64_t>& peerProtocolVersion() const { return peerProtocolVersion_; }
    // May be gone while the window is open.
    std::shared_ptr<Device> device() const { return device_.lock(); }

    void setState(PairingState state);
    void setDeviceName(const std::string& name);
    void setDeviceType(DeviceType type);
    void setVerificationCode(const std::optional<std::string>& code);
    void setPeerProtocolVersion(const std::optional<std::uint64_t>& version);

    // Set by the window controller; an unset callback is simply not called.
    Callback onAccept;
    Callback onDecline;
    Callback onCancel;
    Callback onDismiss;

    // Run a callback if set. The callback is copied first, so that it may release this model.
    void accept() const { invoke(onAccept); }
    void decline() const { invoke(onDecline); }
    void cancel() const { invoke(onCancel); }
    void dismiss() const { invoke(onDismiss); }

signals:
    void stateChanged(orbilane::PairingState state);
    void deviceNameChanged(const std::string& name);
    void deviceTypeChanged(orbilane::DeviceType type);
    void verificationCodeChanged(const std::optional<std::string>& code);
    void peerProtocolVersionChanged(const std::optional<std::uint64_t>& version);

private:
    static void invoke(const Callback& callback) {
        if (auto copy = callback) copy();
    }

    PairingState state_;
    std::string deviceName_;
    DeviceType deviceType_ = DeviceType::Unknown;
    std::optional<std::string> verificationCode_;
    std::optional<std::uint64_t> peerProtocolVersion_;
    std::weak_ptr<Device> device_;
};

}  // namespace orbilane
