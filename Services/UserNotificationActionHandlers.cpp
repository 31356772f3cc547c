// The fixed table of handler names the presenter resolves. A service that wants the responses
// to its notifications adds its line here and writes the same name into their user info.

#include "Services/Notifications/NotificationsService.h"
#include "Services/RemoteDisplay/RemoteDisplayService.h"
#include "Services/Telephony/TelephonyService.h"
#include "Services/Share/ShareService.h"
#include "Services/UserNotificationManager.h"

namespace orbilane {

const UserNotificationActionHandlers& userNotificationActionHandlers() {
    static const UserNotificationActionHandlers handlers = {
        {NotificationsService::handlerName, &NotificationsService::handleAction},
        {TelephonyService::handlerName, &TelephonyService::handleAction},
        {ShareService::handlerName, &ShareService::handleAction},
        {RemoteDisplayService::handlerName, &RemoteDisplayService::handleAction},
    };
    return handlers;
}

}  // namespace orbilane
