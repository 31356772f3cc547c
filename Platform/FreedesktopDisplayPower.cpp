#include "Platform/FreedesktopDisplayPower.h"

#include "Platform/Log.h"
#include "Platform/X11InputInjector.h"

#include <X11/Xlib.h>

#include <mutex>
#include <optional>

namespace orbilane {

namespace {

const Logger& log() { return Logger::services(); }

// One ScreenSaver cookie: released once both the reply has come and the hold has gone.
struct InhibitCookie {
    std::mutex mutex;
    std::optional<std::uint32_t> cookie;
    bool released = false;
};

void unInhibit(const std::shared_ptr<DBusConnection>& bus, std::uint32_t cookie) {
    bus->call({FreedesktopDisplayPower::screenSaverService, FreedesktopDisplayPower::screenSaverPath,
               FreedesktopDisplayPower::screenSaverInterface, "UnInhibit", {cookie}},
              DBusConnection::busThread, [](const DBusReply& reply) {
                  if (!reply) log().error("ScreenSaver UnInhibit failed: {}", reply.error().message);
              });
}

class ScreenSaverHold final : public PowerHold {
public:
    ScreenSaverHold(std::shared_ptr<DBusConnection> bus, std::shared_ptr<InhibitCookie> cookie)
        : bus_(std::move(bus)), cookie_(std::move(cookie)) {}
    ~ScreenSaverHold() override {
        std::optional<std::uint32_t> cookie;
        {
            std::lock_guard lock(cookie_->mutex);
            cookie_->released = true;
            cookie = cookie_->cookie;
        }
        if (cookie) unInhibit(bus_, *cookie);
    }

private:
    std::shared_ptr<DBusConnection> bus_;
    std::shared_ptr<InhibitCookie> cookie_;
};

// logind keeps the inhibitor while any copy of its descriptor is open.
struct InhibitorFd {
    std::mutex mutex;
    DBusUnixFd fd;
    bool released = false;
};

class LogindHold final : public PowerHold {
public:
    explicit LogindHold(std::shared_ptr<InhibitorFd> fd) : fd_(std::move(fd)) {}
    ~LogindHold() override {
        std::lock_guard lock(fd_->mutex);
        fd_->released = true;
        fd_->fd = DBusUnixFd();
    }

private:
    std::shared_ptr<InhibitorFd> fd_;
};

class NoHold final : public PowerHold {};

}  // namespace

FreedesktopDisplayPower::FreedesktopDisplayPower(std::string sessionBusAddress, std::string systemBusAddress,
                                                 std::string xDisplay)
    : sessionAddress_(std::move(sessionBusAddress)), systemAddress_(std::move(systemBusAddress)), xDisplay_(std::move(xDisplay)) {}

FreedesktopDisplayPower::~FreedesktopDisplayPower() = default;

std::shared_ptr<DBusConnection> FreedesktopDisplayPower::sessionBus() {
    if (session_ && session_->isConnected()) return session_;
    auto opened = sessionAddress_.empty() ? DBusConnection::openSessionBus() : DBusConnection::openAddress(sessionAddress_);
    if (!opened) {
        log().error("No session bus for the screen saver: {}", opened.error().message);
        return nullptr;
    }
    session_ = std::move(opened).value();
    return session_;
}

std::shared_ptr<DBusConnection> FreedesktopDisplayPower::systemBus() {
    if (system_ && system_->isConnected()) return system_;
    auto opened = systemAddress_.empty() ? DBusConnection::openSystemBus() : DBusConnection::openAddress(systemAddress_);
    if (!opened) {
        log().error("No system bus for logind: {}", opened.error().message);
        return nullptr;
    }
    system_ = std::move(opened).value();
    return system_;
}

std::unique_ptr<PowerHold> FreedesktopDisplayPower::preventDisplaySleep(const std::string& reason) {
    auto bus = sessionBus();
    if (!bus) return std::make_unique<NoHold>();
    auto cookie = std::make_shared<InhibitCookie>();
    std::weak_ptr<DBusConnection> weakBus = bus;
    bus->call({screenSaverService, screenSaverPath, screenSaverInterface, "Inhibit", {applicationName, reason}},
              DBusConnection::busThread, [cookie, weakBus](const DBusReply& reply) {
                  auto value = reply ? readDBusArgs<std::uint32_t>(*reply) : std::nullopt;
                  if (!value) {
                      log().error("ScreenSaver Inhibit failed; the display may sleep while streaming");
                      return;
                  }
                  bool releaseNow = false;
                  {
                      std::lock_guard lock(cookie->mutex);
                      cookie->cookie = std::get<0>(*value);
                      releaseNow = cookie->released;
                  }
                  if (auto bus = weakBus.lock(); bus && releaseNow) unInhibit(bus, std::get<0>(*value));
              });
    return std::make_unique<ScreenSaverHold>(bus, cookie);
}

std::unique_ptr<PowerHold> FreedesktopDisplayPower::holdUserActive(const std::string& reason) {
    auto bus = systemBus();
    if (!bus) return std::make_unique<NoHold>();
    auto fd = std::make_shared<InhibitorFd>();
    bus->call({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
               {"idle", applicationName, reason, "block"}},
              DBusConnection::busThread, [fd](const DBusReply& reply) {
                  auto value = reply ? readDBusArgs<DBusUnixFd>(*reply) : std::nullopt;
                  if (!value) {
                      log().error("logind refused the idle inhibitor");
                      return;
                  }
                  std::lock_guard lock(fd->mutex);
                  // A hold already gone drops the descriptor here, which ends the inhibitor.
                  if (!fd->released) fd->fd = std::get<0>(*value);
              });
    return std::make_unique<LogindHold>(fd);
}

void FreedesktopDisplayPower::declareUserActivity() {
    if (auto bus = sessionBus()) {
        bus->call({screenSaverService, screenSaverPath, screenSaverInterface, "SimulateUserActivity", {}},
                  DBusConnection::busThread, [](const DBusReply&) {});
    }
    if (isWaylandSession()) return;
    logXErrorsInsteadOfExiting();
    if (Display* display = XOpenDisplay(xDisplay_.empty() ? nullptr : xDisplay_.c_str())) {
        XResetScreenSaver(display);
        XCloseDisplay(display);
    }
}

}  // namespace orbilane
