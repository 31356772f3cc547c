#include "FakeScreenSaver.h"

namespace orbilane::testing {

FakeScreenSaver::FakeScreenSaver(const std::string& address) : service_(address, "org.freedesktop.ScreenSaver") {
    if (!service_.ready()) return;
    object_ = service_.add(
        "/org/freedesktop/ScreenSaver",
        {DBusInterface("org.freedesktop.ScreenSaver")
             .method("Inhibit", "ss", "u",
                     [this](DBusMethodInvocation call) {
                         auto args = readDBusArgs<std::string, std::string>(call.args());
                         std::uint32_t cookie = 0;
                         {
                             std::lock_guard lock(mutex_);
                             cookie = next_++;
                             if (args) active_[cookie] = {std::get<0>(*args), std::get<1>(*args)};
                         }
                         call.reply({DBusValue(cookie)});
                     })
             .method("UnInhibit", "u", "",
                     [this](DBusMethodInvocation call) {
                         if (auto args = readDBusArgs<std::uint32_t>(call.args())) {
                             std::lock_guard lock(mutex_);
                             active_.erase(std::get<0>(*args));
                         }
                         call.reply();
                     })
             .method("SimulateUserActivity", "", "", [this](DBusMethodInvocation call) {
                 {
                     std::lock_guard lock(mutex_);
                     ++activity_;
                 }
                 call.reply();
             })});
}

std::map<std::uint32_t, std::pair<std::string, std::string>> FakeScreenSaver::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

int FakeScreenSaver::activityCount() const {
    std::lock_guard lock(mutex_);
    return activity_;
}

}  // namespace orbilane::testing
