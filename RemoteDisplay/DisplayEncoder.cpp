#include "RemoteDisplay/DisplayEncoder.h"

#include "Platform/Log.h"
#include "RemoteDisplay/AnnexB.h"
#include "RemoteDisplay/NalWalk.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

namespace orbilane {
namespace {

// libavcodec's own log goes to stderr, and peers' streams can fill it: we log failures ourselves.
void quietenLibav() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// The processors this process may run on (fewer than the machine's under taskset or a cgroup).
int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

struct DisplayEncoder::Impl {
    Settings settings;
    std::string name;
    bool hardware = false;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;      // the picture handed to the encoder (software, or NV12 to upload)
    AVFrame* hwFrame = nullptr;    // VA-API surface
    AVPacket* packet = nullptr;
    AVBufferRef* hwDevice = nullptr;
    // The codec's parameter sets, 4-byte length-prefixed, in the encoder's order.
    std::vector<std::uint8_t> parameterSets;

    std::mutex mutex;
    AccessUnitHandler handler;
    std::int64_t pts = 0;
    std::optional<Clock::time_point> lastKeyframe;

    ~Impl() { release(); }

    void release() {
        av_frame_free(&frame);
        av_frame_free(&hwFrame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
        av_buffer_unref(&hwDevice);
    }

    Clock::time_point now() const { return settings.clock ? settings.clock() : Clock::now(); }

    void configureCommon(AVCodecContext* c) const {
        const auto& s = settings;
        c->width = s.width;
        c->height = s.height;
        c->time_base = AVRational{1, std::max(1, s.fps)};
        c->framerate = AVRational{std::max(1, s.fps), 1};
        c->gop_size = keyframeIntervalFrames(std::max(1, s.fps));
        c->max_b_frames = 0;
        c->bit_rate = s.bitrate;
        const std::int64_t limitBytes = dataRateLimitBytes(s.bitrate);
        // The limit is per half second: twice that per second, and a buffer of one half second.
        c->rc_max_rate = limitBytes * 8 * 2;
        c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(limitBytes * 8, INT32_MAX));
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_LOW_DELAY;
        const int cores = usableProcessors();
        c->thread_count = std::clamp(std::min(cores, s.maxThreads), 1, 4);
        if (s.hevc && s.hdr) {
            c->color_primaries = AVCOL_PRI_BT2020;
            c->color_trc = AVCOL_TRC_SMPTE2084;
            c->colorspace = AVCOL_SPC_BT2020_NCL;
        }
    }

    bool openSoftware() {
        const auto& s = settings;
        name = s.hevc ? "libx265" : "libx264";
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        if (codec == nullptr) {
            Logger::services().error("Video encoder {} is not available", name);
            return false;
        }
        context = avcodec_alloc_context3(codec);
        configureCommon(context);
        const bool tenBit = s.hevc && s.hdr;
        context->pix_fmt = tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        if (s.hevc) {
            av_dict_set(&options, "profile", tenBit ? "main10" : "main", 0);
            // libx265 takes the thread count for frame threads, each a frame of delay: one
            // frame thread, and the worker pool bounded instead.
            const std::string params = "log-level=error:frame-threads=1:pools=" + std::to_string(context->thread_count);
            context->thread_count = 1;
            av_dict_set(&options, "x265-params", params.c_str(), 0);
        } else {
            av_dict_set(&options, "profile", "high", 0);
        }
        const int opened = avcodec_open2(context, codec, &options);
        av_dict_free(&options);
        if (opened < 0) {
            Logger::services().error("Video encoder {} failed to open: {}", name, averror(opened));
            avcodec_free_context(&context);
            return false;
        }
        frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = s.width;
        frame->height = s.height;
        if (av_frame_get_buffer(frame, 0) < 0) return false;
        return true;
    }

    bool openHardware() {
        const auto& s = settings;
        if (s.acceleration != Acceleration::hardwareWhenPresent || s.hdr) return false;
        if (::access(s.renderNode.c_str(), R_OK | W_OK) != 0) return false;
        const std::string codecName = s.hevc ? "hevc_vaapi" : "h264_vaapi";
        const AVCodec* codec = avcodec_find_encoder_by_name(codecName.c_str());
        if (codec == nullptr) return false;
        if (av_hwdevice_ctx_create(&hwDevice, AV_HWDEVICE_TYPE_VAAPI, s.renderNode.c_str(), nullptr, 0) < 0) {
            return false;
        }
        context = avcodec_alloc_context3(codec);
        configureCommon(context);
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        AVBufferRef* frames = av_hwframe_ctx_alloc(hwDevice);
        auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
        framesContext->format = AV_PIX_FMT_VAAPI;
        framesContext->sw_format = AV_PIX_FMT_NV12;
        framesContext->width = s.width;
        framesContext->height = s.height;
        framesContext->initial_pool_size = 4;
        if (av_hwframe_ctx_init(frames) < 0) {
            av_buffer_unref(&frames);
            release();
            return false;
        }
        context->hw_frames_ctx = av_buffer_ref(frames);
        av_buffer_unref(&frames);
        AVDictionary* options = nullptr;
        av_dict_set(&options, "async_depth", "1", 0);
        const int opened = avcodec_open2(context, codec, &options);
        av_dict_free(&options);
        if (opened < 0) {
            Logger::services().notice("Video encoder {} failed to open ({}); using software", codecName, averror(opened));
            release();
            return false;
        }
        frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_NV12;
        frame->width = s.width;
        frame->height = s.height;
        hwFrame = av_frame_alloc();
        if (av_frame_get_buffer(frame, 0) < 0) {
            release();
            return false;
        }
        name = codecName;
        hardware = true;
        return true;
    }

    void readParameterSets() {
        if (context->extradata == nullptr || context->extradata_size <= 0) return;
        const std::span<const std::uint8_t> extra(context->extradata, static_cast<std::size_t>(context->extradata_size));
        for (const auto nal : AnnexB::split(extra)) {
            if (NalWalk::isParameterSet(nal[0], settings.hevc)) AnnexB::appendLengthPrefixed(nal, parameterSets);
        }
    }

    void fillFrame(const YuvImage& picture) {
        av_frame_make_writable(frame);
        const int w = settings.width;
        const int h = settings.height;
        const int cw = w / 2;
        const int ch = h / 2;
        if (frame->format == AV_PIX_FMT_YUV420P) {
            for (int row = 0; row < h; ++row)
                std::memcpy(frame->data[0] + row * frame->linesize[0], picture.y() + row * w, static_cast<std::size_t>(w));
            for (int row = 0; row < ch; ++row) {
                std::memcpy(frame->data[1] + row * frame->linesize[1], picture.u() + row * cw, static_cast<std::size_t>(cw));
                std::memcpy(frame->data[2] + row * frame->linesize[2], picture.v() + row * cw, static_cast<std::size_t>(cw));
            }
        } else if (frame->format == AV_PIX_FMT_YUV420P10LE) {
            const auto widen = [](std::uint8_t* out, const std::uint8_t* in, int count) {
                auto* o = reinterpret_cast<std::uint16_t*>(out);
                for (int i = 0; i < count; ++i) o[i] = static_cast<std::uint16_t>(in[i] << 2);
            };
            for (int row = 0; row < h; ++row) widen(frame->data[0] + row * frame->linesize[0], picture.y() + row * w, w);
            for (int row = 0; row < ch; ++row) {
                widen(frame->data[1] + row * frame->linesize[1], picture.u() + row * cw, cw);
                widen(frame->data[2] + row * frame->linesize[2], picture.v() + row * cw, cw);
            }
        } else {  // NV12 for the hardware encoder
            for (int row = 0; row < h; ++row)
                std::memcpy(frame->data[0] + row * frame->linesize[0], picture.y() + row * w, static_cast<std::size_t>(w));
            for (int row = 0; row < ch; ++row) {
                std::uint8_t* out = frame->data[1] + row * frame->linesize[1];
                const std::uint8_t* u = picture.u() + row * cw;
                const std::uint8_t* v = picture.v() + row * cw;
                for (int i = 0; i < cw; ++i) {
                    out[2 * i] = u[i];
                    out[2 * i + 1] = v[i];
                }
            }
        }
    }

    void drain() {
        for (;;) {
            const int received = avcodec_receive_packet(context, packet);
            if (received < 0) return;
            deliver(*packet);
            av_packet_unref(packet);
        }
    }

    void deliver(const AVPacket& encoded) {
        const bool key = (encoded.flags & AV_PKT_FLAG_KEY) != 0;
        AccessUnit unit;
        unit.reserve(parameterSets.size() + static_cast<std::size_t>(encoded.size) + 64);
        const auto nals = AnnexB::split(std::span<const std::uint8_t>(encoded.data, static_cast<std::size_t>(encoded.size)));
        if (key) {
            if (!parameterSets.empty()) {
                unit.insert(unit.end(), parameterSets.begin(), parameterSets.end());
            } else {
                // No global headers: the stream's own, moved to the front.
                for (const auto nal : nals)
                    if (NalWalk::isParameterSet(nal[0], settings.hevc)) AnnexB::appendLengthPrefixed(nal, unit);
            }
            lastKeyframe = now();
        }
        for (const auto nal : nals) {
            if (NalWalk::isParameterSet(nal[0], settings.hevc)) continue;
            AnnexB::appendLengthPrefixed(nal, unit);
        }
        if (handler) handler(std::move(unit), key);
    }
};

std::int64_t DisplayEncoder::dataRateLimitBytes(std::int64_t bitrate) {
    return std::max<std::int64_t>(65536, (bitrate / 16) * 3 / 2);
}

std::unique_ptr<DisplayEncoder> DisplayEncoder::create(const Settings& settings) {
    if (settings.width < 2 || settings.height < 2 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
        settings.fps < 1 || settings.bitrate < 1) {
        Logger::services().error("Video encoder refused {}x{} at {} fps, {} bit/s", settings.width, settings.height,
                                 settings.fps, settings.bitrate);
        return nullptr;
    }
    quietenLibav();
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    if (!impl->openHardware() && !impl->openSoftware()) return nullptr;
    impl->packet = av_packet_alloc();
    impl->readParameterSets();
    Logger::services().info("Video encoder {} at {}x{}, {} fps, {} bit/s", impl->name, settings.width, settings.height,
                            settings.fps, settings.bitrate);
    return std::unique_ptr<DisplayEncoder>(new DisplayEncoder(std::move(impl)));
}

DisplayEncoder::DisplayEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DisplayEncoder::~DisplayEncoder() = default;

void DisplayEncoder::setOnAccessUnit(AccessUnitHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void DisplayEncoder::encode(const YuvImage& picture, bool forceKeyframe) {
    auto& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.context == nullptr) return;
    if (picture.width != d.settings.width || picture.height != d.settings.height ||
        picture.data.size() < YuvImage::byteCount(picture.width, picture.height)) {
        Logger::services().error("Video encoder of {}x{} refused a picture of {}x{}", d.settings.width, d.settings.height,
                                 picture.width, picture.height);
        return;
    }
    // Frames come only when the screen changes, so the encoder's own interval may never be
    // reached: a keyframe at least every 10 s.
    if (!d.lastKeyframe || d.now() - *d.lastKeyframe >= maxKeyframeInterval) forceKeyframe = true;
    d.fillFrame(picture);
    AVFrame* input = d.frame;
    if (d.hardware) {
        av_frame_unref(d.hwFrame);
        if (av_hwframe_get_buffer(d.context->hw_frames_ctx, d.hwFrame, 0) < 0 ||
            av_hwframe_transfer_data(d.hwFrame, d.frame, 0) < 0) {
            Logger::services().error("Encode callback error {}", -1);
            return;
        }
        input = d.hwFrame;
    }
    input->pts = d.pts++;
    input->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int sent = avcodec_send_frame(d.context, input);
    if (sent < 0) {
        Logger::services().error("Encode callback error {}", sent);
        return;
    }
    d.drain();
}

void DisplayEncoder::invalidate() {
    auto& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.context == nullptr) return;
    if (avcodec_send_frame(d.context, nullptr) >= 0) d.drain();
    d.release();
}

const std::string& DisplayEncoder::codecName() const { return impl_->name; }
bool DisplayEncoder::isHardware() const { return impl_->hardware; }
int DisplayEncoder::width() const { return impl_->settings.width; }
int DisplayEncoder::height() const { return impl_->settings.height; }

}  // namespace orbilane
