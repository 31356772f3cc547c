#include "UI/Controllers/PairingViewModel.h"

#include "Core/Devices/Device.h"
#include "Core/Link/Connection.h"

namespace orbilane {

PairingViewModel::PairingViewModel(const std::shared_ptr<Device>& device, PairingState state, QObject* parent)
    : QObject(parent), state_(state) {
    if (!device) return;
    device_ = device;
    deviceName_ = device->name();
    deviceType_ = device->type();
    // The first link's, read once: the pairing may run on another link, and a later code is
    // not shown.
    const auto& links = device->connections();
    if (!links.empty() && links.front()) {
        verificationCode_ = links.front()->verificationCode();
        peerProtocolVersion_ = links.front()->peerProtocolVersion();
    }
}

PairingViewModel::PairingViewModel(PairingState state, std::string deviceName, DeviceType deviceType,
                                   std::optional<std::string> verificationCode,
                                   std::optional<std::uint64_t> peerProtocolVersion, QObject* parent)
    : QObject(parent),
      state_(state),
      deviceName_(std::move(deviceName)),
      deviceType_(deviceType),
      verificationCode_(std::move(verificationCode)),
      peerProtocolVersion_(peerProtocolVersion) {}

void PairingViewModel::setState(PairingState state) {
    if (state_ == state) return;
    state_ = state;
    emit stateChanged(state);
}

void PairingViewModel::setDeviceName(const std::string& name) {
    if (deviceName_ == name) return;
    deviceName_ = name;
    emit deviceNameChanged(name);
}

void PairingViewModel::setDeviceType(DeviceType type) {
    if (deviceType_ == type) return;
    deviceType_ = type;
    emit deviceTypeChanged(type);
}

void PairingViewModel::setVerificationCode(const std::optional<std::string>& code) {
    if (verificationCode_ == code) return;
    verificationCode_ = code;
    emit verificationCodeChanged(code);
}

void PairingViewModel::setPeerProtocolVersion(const std::optional<std::uint64_t>& version) {
    if (peerProtocolVersion_ == version) return;
    peerProtocolVersion_ = version;
    emit peerProtocolVersionChanged(version);
}

}  // namespace orbilane
