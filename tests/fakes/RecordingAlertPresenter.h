#pragma once
// An alert presenter that keeps each alert instead of showing it.

#include "Platform/AlertPresenter.h"

#include <string>
#include <utility>
#include <vector>

namespace orbilane::testing {

class RecordingAlertPresenter final : public AlertPresenter {
public:
    std::vector<std::pair<std::string, std::string>> shown;
    void show(const std::string& message, const std::string& informativeText) override {
        shown.emplace_back(message, informativeText);
    }
};

}  // namespace orbilane::testing
