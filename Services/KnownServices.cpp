#include "Services/KnownServices.h"

#include "Services/Notifications/NotificationsService.h"
#include "Services/Ping/PingService.h"
#include "Services/Share/ShareService.h"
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

std::shared_ptr<Service> makePingService(const ServiceContext& context) {
    return PingService::create(context.notifications);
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
        {"ClipboardService", "org.zentrovia.services.clipboard", {"kdeconnect.clipboard"}, {"kdeconnect.clipboard"}},
        {"SftpService", "org.zentrovia.services.sftp", {"kdeconnect.sftp"}, {"kdeconnect.sftp.request"}},
        {"ShareService", "org.zentrovia.services.share", {"kdeconnect.share.request"}, {"kdeconnect.share.request"},
         makeShareService},
        {"TelephonyService", "org.zentrovia.services.telephony", {"kdeconnect.telephony"},
         {"kdeconnect.telephony.request", "kdeconnect.sms.request"}},
        {"PingService", "org.zentrovia.services.ping", {"kdeconnect.ping"}, {"kdeconnect.ping"}, makePingService},
        {"BatteryService", "org.zentrovia.services.battery", {"kdeconnect.battery", "kdeconnect.battery.request"},
         {"kdeconnect.battery", "kdeconnect.battery.request"}},
        {"ConnectivityReportService", "org.zentrovia.services.connectivity_report",
         {"kdeconnect.connectivity_report"}, {"kdeconnect.connectivity_report.request"}},
        {"FindMyPhoneService", "org.zentrovia.services.findmyphone", {"kdeconnect.findmyphone.request"},
         {"kdeconnect.findmyphone.request"}},
        {"RemoteKeyboardService", "org.zentrovia.services.remotekeyboard",
         {"kdeconnect.mousepad.request", "kdeconnect.presenter"}, {"kdeconnect.mousepad.echo"}},
        {"RunCommandService", "org.zentrovia.services.runcommand",
         {"kdeconnect.runcommand", "kdeconnect.runcommand.request"},
         {"kdeconnect.runcommand", "kdeconnect.runcommand.request"}},
        {"MacToRemoteInputService", "org.zentrovia.services.mactoremoteinput", {}, {"kdeconnect.mousepad.request"}},
        {"MPRISService", "org.zentrovia.services.mpris", {"kdeconnect.mpris"}, {"kdeconnect.mpris.request"}},
        {"RemoteDisplayService", "org.zentrovia.services.remotedisplay",
         {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.input"},
         {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.request"}},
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
