#pragma once
// The scripted phone's display client (orbilane-linkharness, device mode): it offers to serve
// as a display with a receiver of its own, decodes what is streamed to it and saves each
// picture, and sends touches, keyframe requests and {"ready": false} on command. As a device
// being viewed it streams a test pattern to the viewer's port or through a relay channel, or
// undecodable data, or a pattern that goes on whatever the viewer says. Commands and
// event lines are in tests/tools/README.md.

#include "Core/Devices/Device.h"
#include "Platform/MainQueue.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace orbilane::testing {

class DisplayClient : public std::enable_shared_from_this<DisplayClient> {
public:
    DisplayClient(std::shared_ptr<MainQueue> main, std::filesystem::path pictureFile);
    ~DisplayClient();

    // True when `verb` is one of the display commands (it then ran, on `device`).
    bool command(const std::string& verb, const std::string& argument, const std::shared_ptr<Device>& device);
    void stop();

private:
    bool offer(const std::string& argument, const std::shared_ptr<Device>& device);
    bool streamPattern(const std::string& host, std::uint16_t port, int frames, int width, int height);
    void streamPatternThroughRelay(const std::string& endpoint, const std::string& token, int frames, int width,
                                   int height);
    void savePicture();
    void streamUntilTold(const std::string& host, std::uint16_t port, bool garbage);

    struct State;
    std::shared_ptr<MainQueue> main_;
    std::filesystem::path pictureFile_;
    std::shared_ptr<State> state_;
};

}  // namespace orbilane::testing
