#pragma once
// The USB sink: writes every access unit as one "ODSU" stream frame to the accessory's
// bulk-out pipe. Acceptance runs on the serial queue "org.zentrovia.Orbilane.accessorystream";
// the blocking write runs on a writer queue of its own, so new units are accepted while one is
// written. One unit waits behind the one being written: a newer unit replaces it, except that
// a waiting keyframe gives way only to a keyframe. After every failed write the owner hears of
// it (onFrameDropped), to ask the encoder for a keyframe.

#include "RemoteDisplay/AccessoryStreamHost.h"
#include "RemoteDisplay/DisplayFrameSink.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace orbilane {

class AccessoryDisplayStreamer final : public DisplayFrameSink,
                                       public std::enable_shared_from_this<AccessoryDisplayStreamer> {
public:
    // The host must be connected; the streamer closes it when it stops.
    static std::shared_ptr<AccessoryDisplayStreamer> create(std::shared_ptr<AccessoryStreamHost> host);
    ~AccessoryDisplayStreamer() override;

    // Called after every failed write, on the streamer's queue. Set it before the first send.
    void setOnFrameDropped(std::function<void()> handler);

    void send(AccessUnit accessUnit, bool isKeyframe) override;
    // The waiting unit is discarded; the host is closed once the write in progress returns.
    void stop() override;

    std::int64_t sentFrames() const;
    std::int64_t droppedFrames() const;

    struct State;

private:
    AccessoryDisplayStreamer() = default;

    std::shared_ptr<State> state_;
};

}  // namespace orbilane
