#include "RemoteDisplay/DisplayStreamDecoder.h"

#include "Platform/FreedMemory.h"
#include "Platform/Log.h"
#include "Platform/SerialQueue.h"
#include "RemoteDisplay/NalWalk.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <mutex>

namespace orbilane {

namespace {

constexpr std::size_t kReleaseMemoryAfterUnitBytes = 1u << 20;

}  // namespace

struct DisplayStreamDecoder::Impl {
    bool hevc = false;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;

    // The parameter sets last seen, and whether they make a usable format.
    std::vector<std::vector<std::uint8_t>> parameterSets;
    bool haveFormat = false;
    bool parameterSetsPending = false;
    int reportedWidth = 0;
    int reportedHeight = 0;
    bool dropUntilKeyframe = false;
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> annexB;

    std::function<void(int, int)> onDimensions;
    std::function<void()> onKeyframeNeeded;

    ~Impl() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }

    bool formatComplete() const {
        bool vps = !hevc, sps = false, pps = false;
        for (const auto& set : parameterSets) {
            const int type = NalWalk::nalType(set[0], hevc);
            if (hevc) {
                vps = vps || type == 32;
                sps = sps || type == 33;
                pps = pps || type == 34;
            } else {
                sps = sps || type == 7;
                pps = pps || type == 8;
            }
        }
        return vps && sps && pps;
    }
};

std::shared_ptr<DisplayStreamDecoder> DisplayStreamDecoder::create(bool hevc, Options options) {
    // libavcodec's own log goes to stderr, and peers' streams can fill it: errors only.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (codec == nullptr) {
        Logger::services().error("No {} decoder", hevc ? "HEVC" : "H.264");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->hevc = hevc;
    impl->context = avcodec_alloc_context3(codec);
    impl->context->max_pixels = options.maxPixels;
    impl->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slice threads only: frame threads would hold pictures back.
    impl->context->thread_type = FF_THREAD_SLICE;
    impl->context->thread_count = std::clamp(options.threads, 1, 8);
    if (avcodec_open2(impl->context, codec, nullptr) < 0) {
        Logger::services().error("The {} decoder failed to open", hevc ? "HEVC" : "H.264");
        return nullptr;
    }
    impl->frame = av_frame_alloc();
    impl->packet = av_packet_alloc();

    std::shared_ptr<DisplayStreamDecoder> decoder(new DisplayStreamDecoder());
    decoder->impl_ = std::move(impl);
    decoder->maxBacklog_ = options.maxBacklog;
    decoder->clock_ = options.clock ? std::move(options.clock) : [] { return Clock::now(); };
    decoder->queue_ = options.queue ? std::move(options.queue)
                                    : std::make_shared<SerialQueue>("org.zentrovia.Orbilane.displaydecode");
    return decoder;
}

std::shared_ptr<DisplayStreamDecoder> DisplayStreamDecoder::create(bool hevc) {
    return create(hevc, Options{});
}

DisplayStreamDecoder::~DisplayStreamDecoder() = default;

void DisplayStreamDecoder::setOnDimensions(std::function<void(int, int)> handler) {
    impl_->onDimensions = std::move(handler);
}

void DisplayStreamDecoder::setOnKeyframeNeeded(std::function<void()> handler) {
    impl_->onKeyframeNeeded = std::move(handler);
}

void DisplayStreamDecoder::submit(AccessUnit unit, bool isKeyframe) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    const bool afterFirstPicture = framesShown_.load(std::memory_order_relaxed) > 0;
    queue_->post([weakSelf = weak_from_this(), unit = std::move(unit), isKeyframe, submitted = clock_(),
                  afterFirstPicture]() mutable {
        if (auto self = weakSelf.lock()) self->decodeQueued(std::move(unit), isKeyframe, submitted, afterFirstPicture);
    });
}

void DisplayStreamDecoder::decodeQueued(AccessUnit unit, bool isKeyframe, Clock::time_point submitted,
                                        bool afterFirstPicture) {
    auto& d = *impl_;
    const auto behind = waiting_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (d.dropUntilKeyframe) {
        if (!isKeyframe) {
            unitsDropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        d.dropUntilKeyframe = false;
    }
    if (!isKeyframe && afterFirstPicture && behind >= minUnitsBehind && clock_() - submitted > maxBacklog_) {
        // Decoding has fallen behind by more than the viewer can wait for: skip to a keyframe
        // rather than show ever older pictures. (Behind the first picture's decode the units
        // only waited for the decoder to start; a late unit alone is the newest picture there is.)
        d.dropUntilKeyframe = true;
        unitsDropped_.fetch_add(1, std::memory_order_relaxed);
        Logger::services().info("Viewer decoding fell behind; dropping pictures until a keyframe");
        if (d.onKeyframeNeeded) d.onKeyframeNeeded();
        return;
    }
    decodeNow(unit, isKeyframe);
    // A large unit (a keyframe of a big picture, or a peer's garbage at the frame bound) leaves
    // room the allocator would keep after a burst of them.
    if (unit.size() >= kReleaseMemoryAfterUnitBytes) {
        AccessUnit().swap(unit);
        releaseFreedMemory();
    }
}

void DisplayStreamDecoder::reset() {
    queue_->post([weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        if (!self) return;
        auto& d = *self->impl_;
        self->mailbox_->clear();
        d.parameterSets.clear();
        d.haveFormat = false;
        d.parameterSetsPending = false;
        d.reportedWidth = 0;
        d.reportedHeight = 0;
        d.dropUntilKeyframe = false;
        avcodec_flush_buffers(d.context);
    });
}

void DisplayStreamDecoder::decodeNow(std::span<const std::uint8_t> unit, bool isKeyframe) {
    auto& d = *impl_;
    auto walked = NalWalk::walk(unit, d.hevc);
    if (!walked) {
        unitsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!walked->parameterSets.empty()) {
        d.parameterSets = std::move(walked->parameterSets);
        d.haveFormat = d.formatComplete();
        // They go to the decoder with the next picture, also when this unit has none.
        d.parameterSetsPending = true;
    }
    if (!d.haveFormat || walked->picture.empty()) {
        if (!walked->picture.empty()) unitsDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    d.annexB.clear();
    if (d.parameterSetsPending) {
        d.parameterSetsPending = false;
        for (const auto& set : d.parameterSets) {
            static constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};
            d.annexB.insert(d.annexB.end(), startCode, startCode + 4);
            d.annexB.insert(d.annexB.end(), set.begin(), set.end());
        }
    }
    NalWalk::appendAnnexB(walked->picture, d.annexB);
    d.packet->data = d.annexB.data();
    d.packet->size = static_cast<int>(d.annexB.size());
    if (isKeyframe) d.packet->flags |= AV_PKT_FLAG_KEY;
    const int sent = avcodec_send_packet(d.context, d.packet);
    d.packet->data = nullptr;
    d.packet->size = 0;
    d.packet->flags = 0;
    if (sent < 0) {
        const auto errors = decodeErrors_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (errors % 120 == 1) Logger::services().info("Viewer could not decode {} units", errors);
        if (sent != AVERROR(EAGAIN)) return;
    }
    for (;;) {
        const int received = avcodec_receive_frame(d.context, d.frame);
        if (received < 0) {
            if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
                decodeErrors_.fetch_add(1, std::memory_order_relaxed);
            }
            return;
        }
        if (d.frame->decode_error_flags != 0) decodeErrors_.fetch_add(1, std::memory_order_relaxed);
        const int width = d.frame->width;
        const int height = d.frame->height;
        if (width > 0 && (width != d.reportedWidth || height != d.reportedHeight)) {
            d.reportedWidth = width;
            d.reportedHeight = height;
            // A picture of the old size must not be painted at the new one.
            if (framesShown_.load(std::memory_order_relaxed) > 0) mailbox_->clear();
            if (d.onDimensions) d.onDimensions(width, height);
        }
        d.scaler = sws_getCachedContext(d.scaler, width, height, static_cast<AVPixelFormat>(d.frame->format), width,
                                        height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (d.scaler == nullptr) {
            av_frame_unref(d.frame);
            continue;
        }
        DecodedPicture picture;
        picture.width = width;
        picture.height = height;
        // swscale's vector code writes whole blocks of pixels: rows of a width that is not a
        // multiple of the block would run past the end of the buffer.
        picture.stride = (width * 4 + 127) / 128 * 128;
        picture.pixels = mailbox_->spareBuffer();
        picture.pixels.resize(static_cast<std::size_t>(picture.stride) * height);
        std::uint8_t* destination[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
        int destinationStride[4] = {picture.stride, 0, 0, 0};
        sws_scale(d.scaler, d.frame->data, d.frame->linesize, 0, height, destination, destinationStride);
        av_frame_unref(d.frame);
        picture.sequence = ++d.sequence;
        picture.decodedAt = Clock::now();
        framesShown_.fetch_add(1, std::memory_order_relaxed);
        if (mailbox_->put(std::move(picture))) {
            const auto dropped = droppedWhileBusy_.fetch_add(1, std::memory_order_relaxed) + 1;
            if (dropped % 120 == 1) {
                Logger::services().info("Viewer dropped {} frames the display layer was not ready for", dropped);
            }
        }
    }
}

}  // namespace orbilane
