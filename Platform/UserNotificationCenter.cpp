#include "Platform/UserNotificationCenter.h"

namespace orbilane {

void UserNotificationRequest::setUrgency(NotificationUrgency urgency) {
    switch (urgency) {
        case NotificationUrgency::passive: interruptionLevel = InterruptionLevel::passive; return;
        case NotificationUrgency::active: interruptionLevel = InterruptionLevel::active; return;
        case NotificationUrgency::timeSensitive: interruptionLevel = InterruptionLevel::timeSensitive; return;
    }
}

}  // namespace orbilane
