#include "FakeUPower.h"

namespace orbilane::testing {

FakeUPower::FakeUPower(const std::string& busAddress) : service_(busAddress, "org.freedesktop.UPower") {
    if (!service_.ready()) return;
    manager_ = service_.add("/org/freedesktop/UPower",
                            {DBusInterface("org.freedesktop.UPower").property("OnBattery", DBusValue(false))});
    display_ = service_.add("/org/freedesktop/UPower/devices/DisplayDevice",
                            {DBusInterface("org.freedesktop.UPower.Device")
                                 .property("State", DBusValue(std::uint32_t{1}))
                                 .property("UpdateTime", DBusValue(updateTime_))});
}

void FakeUPower::change(std::uint32_t state) {
    display_->setProperty("org.freedesktop.UPower.Device", "State", DBusValue(state));
    display_->setProperty("org.freedesktop.UPower.Device", "UpdateTime", DBusValue(++updateTime_));
}

}  // namespace orbilane::testing
