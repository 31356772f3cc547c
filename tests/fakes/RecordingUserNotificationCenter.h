#pragma once
// A notification center that posts nothing and keeps every request, in order.

#include "Platform/UserNotificationCenter.h"

#include <vector>

namespace orbilane::testing {

class RecordingUserNotificationCenter final : public UserNotificationCenter {
public:
    void add(const UserNotificationRequest& request) override { requests.push_back(request); }

    std::vector<UserNotificationRequest> requests;
};

}  // namespace orbilane::testing
