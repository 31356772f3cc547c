#pragma once
// Keeps what the device manager tells its delegate as lines: "state:<device id>" and
// "request:<device id>". The lines go to `events`, or to a log the test shares with other
// recorders, so that the order across them shows.

#include "Core/Devices/DeviceManager.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orbilane::testing {

class RecordingDeviceManagerDelegate : public DeviceManagerDelegate {
public:
    explicit RecordingDeviceManagerDelegate(std::vector<std::string>* log = nullptr) : log_(log ? log : &events) {}
    RecordingDeviceManagerDelegate(const RecordingDeviceManagerDelegate&) = delete;
    RecordingDeviceManagerDelegate& operator=(const RecordingDeviceManagerDelegate&) = delete;

    void deviceManagerDidChangeDeviceState(DeviceManager&, const std::shared_ptr<Device>& device) override {
        record("state:" + device->id());
    }
    void deviceManagerDidReceivePairingRequest(DeviceManager&, const PairingRequest&,
                                               const std::shared_ptr<Device>& device) override {
        record("request:" + device->id());
    }

    void record(std::string line) { log_->push_back(std::move(line)); }

    std::vector<std::string> events;  // unused when a log was given

private:
    std::vector<std::string>* log_;
};

}  // namespace orbilane::testing
