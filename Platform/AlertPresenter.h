#pragma once
// A modal message for the user with one button to close it. Main thread; returns at once,
// the alert shows on a later turn of the main queue.

#include <string>

namespace orbilane {

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual void show(const std::string& message, const std::string& informativeText) = 0;
};

}  // namespace orbilane
