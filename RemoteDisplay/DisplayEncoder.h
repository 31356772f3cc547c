#pragma once
// Encodes pictures into access units (H.264 or HEVC) for real-time streaming through
// libavcodec: VA-API when a render node opens, else libx264 or libx265. Zero latency, no
// B-frames, a fast preset, at most 4 threads, a keyframe at least every fps × 10 frames and
// after 10 s without one (frames come only when the screen changes), and on request. Each
// keyframe's unit leads with the parameter sets.

#include "Platform/YuvImage.h"
#include "RemoteDisplay/DisplayFrameSink.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orbilane {

class DisplayEncoder {
public:
    using Clock = std::chrono::steady_clock;
    using AccessUnitHandler = std::function<void(AccessUnit&& accessUnit, bool isKeyframe)>;

    enum class Acceleration { hardwareWhenPresent, softwareOnly };

    struct Settings {
        int width = 0;   // even
        int height = 0;  // even
        std::int64_t bitrate = 8'000'000;  // bits per second
        int fps = 60;
        bool hevc = false;
        bool hdr = false;  // only with hevc: Main10, BT.2020 with PQ
        Acceleration acceleration = Acceleration::hardwareWhenPresent;
        std::string renderNode = "/dev/dri/renderD128";
        int maxThreads = 4;
        // Where the 10-s keyframe rule reads the time.
        std::function<Clock::time_point()> clock;
    };

    static constexpr std::chrono::seconds maxKeyframeInterval{10};

    // The data-rate limit: bytes per half second, 1.5 times the average, never below 65,536.
    static std::int64_t dataRateLimitBytes(std::int64_t bitrate);
    static int keyframeIntervalFrames(int fps) { return fps * 10; }

    // Null (logged) when no encoder for the codec opens.
    static std::unique_ptr<DisplayEncoder> create(const Settings& settings);
    ~DisplayEncoder();
    DisplayEncoder(const DisplayEncoder&) = delete;
    DisplayEncoder& operator=(const DisplayEncoder&) = delete;

    // Set once, before the first encode.
    void setOnAccessUnit(AccessUnitHandler handler);
    // Encodes one picture of the encoder's size (others are refused, logged). The unit is
    // handed to onAccessUnit on this thread before encode returns. After invalidate() it does
    // nothing. Calls are serialised; any thread.
    void encode(const YuvImage& picture, bool forceKeyframe);
    // Delivers what the encoder still holds, then ends it for good.
    void invalidate();

    // "libx264", "libx265", "h264_vaapi" or "hevc_vaapi".
    const std::string& codecName() const;
    bool isHardware() const;
    int width() const;
    int height() const;

    struct Impl;

private:
    explicit DisplayEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbilane
