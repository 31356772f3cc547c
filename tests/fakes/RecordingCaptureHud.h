#pragma once
// A capture notice that writes down when it is shown and hidden.

#include "Services/RemoteInput/CaptureHud.h"

#include <string>
#include <vector>

namespace orbilane::testing {

class RecordingCaptureHud final : public CaptureHud {
public:
    std::vector<std::string> calls;  // "show <name>", "hide"
    void show(const std::string& deviceName) override { calls.push_back("show " + deviceName); }
    void hide() override { calls.push_back("hide"); }
};

}  // namespace orbilane::testing
