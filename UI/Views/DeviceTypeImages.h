#pragma once
// What the device views show for a device type: its symbol (every type), its picture (none
// for an unknown type), and its name.

#include "Core/Configuration/DeviceType.h"
#include "UI/Views/Symbols.h"

#include <QIcon>
#include <QString>

namespace orbilane {

// display, desktopcomputer, laptopcomputer, iphone, ipad, tv.
Symbol deviceTypeSymbol(DeviceType type);
const char* deviceTypeSymbolName(DeviceType type);
// The bundled picture of the type; a null icon for Unknown. TV uses its symbol.
QIcon deviceTypeIcon(DeviceType type);
// "Unknown", "Desktop", "Laptop", "Phone", "Tablet", "TV".
QString deviceTypeName(DeviceType type);
// The Bluetooth LE mark of the transport icons.
QIcon bluetoothIcon();

}  // namespace orbilane
