#pragma once
// The Bluetooth LE radio of Linux: BlueZ over the D-Bus system bus (Platform/DBus).
//
// The central manager scans, connects and uses remote GATT services through org.bluez
// (Adapter1, Device1, GattService1, GattCharacteristic1); the peripheral manager exports the
// GATT service as an application for GattManager1 and an advertisement for
// LEAdvertisingManager1. A machine without a system bus, without bluetoothd or without an
// adapter gets managers in state unsupported, with one log line that says why; nothing else
// changes for the rest of the program.
//
// BlueZ does not say which remote central subscribed to a characteristic. A subscription is
// taken to come from the devices connected to us that we did not dial; notifications reach
// every subscriber, and the system's transmit queue is not reported back (updateValue never
// refuses).
//
// All bus work runs on the bus thread of the backend's own connection; callbacks reach each
// manager's queue.

#include "Platform/Bluetooth/BleBackend.h"

#include <memory>
#include <optional>
#include <string>

namespace orbilane {

struct BlueZOptions {
    // A D-Bus address to use instead of the system bus (tests).
    std::optional<std::string> busAddress;
};

std::shared_ptr<BleBackend> makeBlueZBleBackend();
std::shared_ptr<BleBackend> makeBlueZBleBackend(BlueZOptions options);

}  // namespace orbilane
