#pragma once
// Alerts as Qt message boxes, shown without blocking the caller: each opens on its own and
// deletes itself when closed. Both texts show as one plain line each (peerLine).

#include "Platform/AlertPresenter.h"

namespace orbilane {

class QtAlertPresenter final : public AlertPresenter {
public:
    void show(const std::string& message, const std::string& informativeText) override;
};

}  // namespace orbilane
