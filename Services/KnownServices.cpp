#include "Services/KnownServices.h"

#include "Services/Battery/BatteryService.h"
#include "Services/Clipboard/ClipboardService.h"
#include "Services/ConnectivityReport/ConnectivityReportService.h"
#include "Services/FindMyPhone/FindMyPhoneService.h"
#include "Core/Configuration/Configuration.h"
#include "Core/Devices/DeviceManager.h"
#include "Services/Notifications/NotificationsService.h"
#include "Services/Mpris/MPRISService.h"
#include "Services/Ping/PingService.h"
#include "Services/Telephony/TelephonyService.h"
#include "Services/RunCommand/RunCommandService.h"
#include "Services/RemoteDisplay/RemoteDisplayService.h"
#include "Services/RemoteDisplay/UsbAccessoryHost.h"
#include "Services/RemoteInput/MacToRemoteInputService.h"
#include "Services/RemoteInput/RemoteKeyboardService.h"
#include "Services/Share/ShareService.h"
#include "Services/Sftp/SftpService.h"
#include "Core/Devices/DeviceManager.h"

#include <cstdlib>

namespace orbilane {

namespace {

std::shared_ptr<Service> makeNotificationsService(const ServiceContext& context) {
    NotificationsService::Environment environment;
    environment.center = context.notifications;
    environment.presenter = context.presenter;
    environment.clipboard = context.clipboard;
    environment.validDevices = NotificationsService::pairedReachableDevices(context.deviceManager);
    return NotificationsService::create(std::move(environment));
}

std::shared_ptr<Service> makeTelephonyService(const ServiceContext& context) {
    TelephonyService::Environment environment;
    environment.center = context.notifications;
    environment.deviceManager = context.deviceManager;
    environment.makeComposer = context.smsComposer;
    environment.imageResource = &TelephonyService::qtImageResource;
    return TelephonyService::create(std::move(environment));
}

std::shared_ptr<Service> makePingService(const ServiceContext& context) {
    return PingService::create(context.notifications);
}

std::shared_ptr<Service> makeClipboardService(const ServiceContext& context) {
    // Nothing to sync without a clipboard.
    if (!context.clipboard) return nullptr;
    return ClipboardService::create(context.clipboard);
}

std::shared_ptr<Service> makeBatteryService(const ServiceContext& context) {
    return BatteryService::create(context.notifications, context.powerSource);
}

std::shared_ptr<Service> makeConnectivityReportService(const ServiceContext&) {
    return std::make_shared<ConnectivityReportService>();
}

std::shared_ptr<Service> makeFindMyPhoneService(const ServiceContext& context) {
    return FindMyPhoneService::create(context.ringSound, context.ringWindow);
}

std::shared_ptr<Service> makeMPRISService(const ServiceContext& context) {
    MPRISService::Environment environment;
    environment.nowPlaying = context.nowPlaying ? context.nowPlaying : std::make_shared<NowPlayingCenter>();
    environment.commands = context.remoteCommands ? context.remoteCommands : std::make_shared<RemoteCommandCenter>();
    environment.loadArt = context.loadAlbumArt;
    return MPRISService::create(std::move(environment));
}

std::shared_ptr<Service> makeRunCommandService(const ServiceContext& context) {
    RunCommandService::Environment environment;
    environment.configuration = context.configuration;
    environment.launcher = std::make_shared<PosixProcessLauncher>();
    environment.findDevice = [manager = std::weak_ptr<DeviceManager>(context.deviceManager)](const std::string& id) {
        auto devices = manager.lock();
        return devices ? devices->device(id) : nullptr;
    };
    return RunCommandService::create(std::move(environment));
}

std::shared_ptr<Service> makeRemoteKeyboardService(const ServiceContext& context) {
    if (!context.inputInjector) return nullptr;
    return RemoteKeyboardService::create(context.inputInjector, context.alerts);
}

std::shared_ptr<Service> makeMacToRemoteInputService(const ServiceContext& context) {
    if (!context.inputCapture) return nullptr;
    return MacToRemoteInputService::create(
        {context.inputCapture, context.captureHud, context.alerts, nullptr, context.clickSettings});
}

std::shared_ptr<Service> makeRemoteDisplayService(const ServiceContext& context) {
    if (!context.displaySessions) return nullptr;
    RemoteDisplayService::Environment environment;
    environment.deviceManager = context.deviceManager;
    environment.notifications = context.notifications;
    environment.presenter = context.presenter;
    if (context.configuration) environment.defaults = context.configuration->userDefaults();
    environment.sessions = context.displaySessions;
    environment.consent = context.desktopShareConsent;
    environment.power = context.displayPower;
    if (auto usb = context.usbBackend) {
        environment.makeAccessoryHost = [usb] { return std::make_shared<UsbAccessoryHost>(usb); };
    }
    environment.setBluetoothPaused = context.pauseBluetooth;
    environment.localAddresses = [] { return NetworkUtils::localAddresses(); };
    environment.viewers = context.remoteViewers;
    if (auto configuration = context.configuration) {
        environment.hostName = [configuration] { return configuration->hostDeviceName(); };
    }
    return RemoteDisplayService::create(std::move(environment));
}

std::shared_ptr<Service> makeSftpService(const ServiceContext& context) {
    SftpService::Environment environment;
    environment.pages = context.browserPages;
    environment.alerts = context.alerts;
    return SftpService::create(std::move(environment));
}

std::shared_ptr<Service> makeShareService(const ServiceContext& context) {
    ShareService::Environment environment;
    environment.center = context.notifications;
    environment.channel = context.shareChannel;
    environment.opener = context.opener;
    environment.filePicker = context.filePicker;
    std::weak_ptr<DeviceManager> devices = context.deviceManager;
    environment.isEnabled = [devices](const Service& service, const std::string& deviceId) {
        auto manager = devices.lock();
        return !manager || manager->serviceManager()->isEnabled(service, deviceId);
    };
    return ShareService::create(std::move(environment));
}

}  // namespace

const std::vector<ServiceDescriptor>& knownServices() {
    static const std::vector<ServiceDescriptor> services = {
        {"NotificationsService", "org.zentrovia.services.notifications", {"kdeconnect.notification"},
         {"kdeconnect.notification"}, makeNotificationsService},
        {"ClipboardService", "org.zentrovia.services.clipboard", {"kdeconnect.clipboard"}, {"kdeconnect.clipboard"},
         makeClipboardService},
        {"SftpService", "org.zentrovia.services.sftp", {"kdeconnect.sftp"}, {"kdeconnect.sftp.request"},
         makeSftpService},
        {"ShareService", "org.zentrovia.services.share", {"kdeconnect.share.request"}, {"kdeconnect.share.request"},
         makeShareService},
        {"TelephonyService", "org.zentrovia.services.telephony", {"kdeconnect.telephony"},
         {"kdeconnect.telephony.request", "kdeconnect.sms.request"}, makeTelephonyService},
        {"PingService", "org.zentrovia.services.ping", {"kdeconnect.ping"}, {"kdeconnect.ping"}, makePingService},
        {"BatteryService", "org.zentrovia.services.battery", {"kdeconnect.battery", "kdeconnect.battery.request"},
         {"kdeconnect.battery", "kdeconnect.battery.request"}, makeBatteryService},
        {"ConnectivityReportService", "org.zentrovia.services.connectivity_report",
         {"kdeconnect.connectivity_report"}, {"kdeconnect.connectivity_report.request"},
         makeConnectivityReportService},
        {"FindMyPhoneService", "org.zentrovia.services.findmyphone", {"kdeconnect.findmyphone.request"},
         {"kdeconnect.findmyphone.request"}, makeFindMyPhoneService},
        {"RemoteKeyboardService", "org.zentrovia.services.remotekeyboard",
         {"kdeconnect.mousepad.request", "kdeconnect.presenter"}, {"kdeconnect.mousepad.echo"}, makeRemoteKeyboardService},
        {"RunCommandService", "org.zentrovia.services.runcommand",
         {"kdeconnect.runcommand", "kdeconnect.runcommand.request"},
         {"kdeconnect.runcommand", "kdeconnect.runcommand.request"}, makeRunCommandService},
        {"MacToRemoteInputService", "org.zentrovia.services.mactoremoteinput", {}, {"kdeconnect.mousepad.request"},
         makeMacToRemoteInputService},
        {"MPRISService", "org.zentrovia.services.mpris", {"kdeconnect.mpris"}, {"kdeconnect.mpris.request"},
         makeMPRISService},
        {"RemoteDisplayService", "org.zentrovia.services.remotedisplay",
         {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.input"},
         {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.request"}, makeRemoteDisplayService},
    };
    return services;
}

const ServiceDescriptor& knownService(std::string_view serviceId) {
    for (const auto& descriptor : knownServices()) {
        if (serviceId == descriptor.serviceId) return descriptor;
    }
    std::abort();
}

}  // namespace orbilane
