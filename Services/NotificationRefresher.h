#pragma once
// The status-bar menu's "Refresh Notifications": the notification service implements it; the
// menu asks the first registered service that does.

namespace orbilane {

class NotificationRefresher {
public:
    virtual ~NotificationRefresher() = default;
    // Forgets the mirrored notifications and asks every valid device for its own again.
    virtual void refreshNotifications() = 0;
};

}  // namespace orbilane
