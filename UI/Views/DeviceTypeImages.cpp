#include "UI/Views/DeviceTypeImages.h"

#include <QPalette>

namespace orbilane {

Symbol deviceTypeSymbol(DeviceType type) {
    switch (type) {
        case DeviceType::Unknown: return Symbol::display;
        case DeviceType::Desktop: return Symbol::desktopComputer;
        case DeviceType::Laptop: return Symbol::laptopComputer;
        case DeviceType::Phone: return Symbol::phone;
        case DeviceType::Tablet: return Symbol::tablet;
        case DeviceType::TV: return Symbol::tv;
    }
    return Symbol::display;
}

const char* deviceTypeSymbolName(DeviceType type) { return symbolName(deviceTypeSymbol(type)); }

QIcon deviceTypeIcon(DeviceType type) {
    switch (type) {
        case DeviceType::Unknown: return {};
        case DeviceType::Desktop: return QIcon(QStringLiteral(":/devices/desktopIcon.svg"));
        case DeviceType::Laptop: return QIcon(QStringLiteral(":/devices/laptopIcon.svg"));
        case DeviceType::Phone: return QIcon(QStringLiteral(":/devices/phoneIcon.svg"));
        case DeviceType::Tablet: return QIcon(QStringLiteral(":/devices/tabletIcon.svg"));
        case DeviceType::TV: return QIcon(symbolPixmap(Symbol::tv, 64, QPalette().color(QPalette::WindowText)));
    }
    return {};
}

QString deviceTypeName(DeviceType type) {
    switch (type) {
        case DeviceType::Unknown: return QStringLiteral("Unknown");
        case DeviceType::Desktop: return QStringLiteral("Desktop");
        case DeviceType::Laptop: return QStringLiteral("Laptop");
        case DeviceType::Phone: return QStringLiteral("Phone");
        case DeviceType::Tablet: return QStringLiteral("Tablet");
        case DeviceType::TV: return QStringLiteral("TV");
    }
    return QStringLiteral("Unknown");
}

QIcon bluetoothIcon() { return QIcon(QStringLiteral(":/devices/bluetoothIcon.svg")); }

}  // namespace orbilane
