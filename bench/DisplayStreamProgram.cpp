// The display stream at 1080p60 as a whole program, against bare libavcodec in the same run.
//
//   ours      300 desktop-like frames, each showing its number in large blocks, are put onto an
//             Xvfb of the program's own at 60 per second, looped; each is grabbed (XShm), converted
//             (libswscale), encoded (DisplayEncoder), streamed over loopback UDP (DisplayStreamer),
//             reassembled (DisplayStreamReceiver), decoded to RGB (DisplayStreamDecoder) and put
//             into the mailbox. Latency runs from the put onto the screen to the mailbox, where the
//             picture's number is read back from its blocks.
//   baseline  the same frames, already in memory as YUV, encoded and decoded to RGB with bare
//             libavcodec (same codec settings) on one thread, paced alike.
//
// The two take turns, round after round; each figure is the median of the rounds with their
// range. CPU per frame counts the program and its Xvfb. Figures are printed for all cores and
// for processors 0 and 1 only (as taskset -c 0,1 would), each in a process of its own, first
// with libx264 (with the goals), then with libx265 (no goals).
//
// Options: --rounds N (default 3), --seconds S per round (default 10), --no-hevc.
// Sends only to 127.0.0.1.

#include "Platform/Log.h"
#include "Platform/ScreenGrabber.h"
#include "PrivateXvfb.h"
#include "RemoteDisplay/DisplayEncoder.h"
#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "RemoteDisplay/DisplayStreamReceiver.h"
#include "RemoteDisplay/DisplayStreamer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <X11/Xlib.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace orbilane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr int kFrames = 300;
constexpr int kBits = 12;  // blocks showing the frame's number
constexpr std::int64_t kBitrate = 20'000'000;

struct Options {
    int rounds = 3;
    double seconds = 10;
    bool hevc = true;
    bool child = false;
    bool twoCores = false;
};

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of another process of ours (the Xvfb).
double childCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- The frames.

class Screen {
public:
    explicit Screen(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (display_ == nullptr) return;
        root_ = DefaultRootWindow(display_);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
    }
    ~Screen() {
        if (display_ == nullptr) return;
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    // A desktop: bands of colour, windows with title bars, text.
    void drawDesktop() {
        for (int band = 0; band < 27; ++band) fill(0, band * 40, kWidth, 40, 0x203050 + band * 0x030201);
        const int windows[][4] = {{60, 120, 620, 420}, {60, 580, 620, 440}, {1460, 100, 420, 900}, {720, 160, 700, 860}};
        for (const auto& w : windows) {
            fill(w[0], w[1], w[2], w[3], 0xF4F4F4);
            fill(w[0], w[1], w[2], 28, 0x3A3F4B);
            text(w[0] + 10, w[1] + 40, w[2] - 20, (w[3] - 50) / 12, w[0] * 7 + w[1]);
        }
        XSync(display_, False);
    }

    // Frame k: the editor scrolled by k lines, and k in blocks at the top left.
    void drawFrame(int k) {
        fill(760, 200, 620, 780, 0xFFFFFF);
        text(770, 210, 600, 64, k);
        fill(20, 20, kBits * 56 + 8, 64, 0x808080);
        for (int bit = 0; bit < kBits; ++bit) fill(28 + bit * 56, 28, 48, 48, ((k >> bit) & 1) ? 0xFFFFFF : 0x000000);
        XSync(display_, False);
    }

private:
    void fill(int x, int y, int w, int h, unsigned long color) {
        XSetForeground(display_, gc_, color);
        XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    // Lines of word-like dark blocks; line n's words depend on (first + n).
    void text(int x, int y, int width, int lines, int first) {
        XSetForeground(display_, gc_, 0x202020);
        std::vector<XRectangle> glyphs;
        for (int line = 0; line < lines; ++line) {
            std::uint32_t seed = static_cast<std::uint32_t>(first + line) * 2654435761u;
            int cx = x;
            while (true) {
                seed = seed * 1103515245u + 12345u;
                const int word = 3 + static_cast<int>((seed >> 16) % 9);
                if (cx + word * 7 > x + width) break;
                for (int g = 0; g < word; ++g) {
                    seed = seed * 1103515245u + 12345u;
                    glyphs.push_back({static_cast<short>(cx + g * 7), static_cast<short>(y + line * 12 + (seed >> 29)),
                                      5, static_cast<unsigned short>(6 + (seed >> 30))});
                }
                cx += word * 7 + 6;
            }
        }
        XFillRectangles(display_, root_, gc_, glyphs.data(), static_cast<int>(glyphs.size()));
    }

    Display* display_ = nullptr;
    Window root_ = 0;
    GC gc_ = nullptr;
};

// The number a picture shows; from RGB (B, G, R, X) or from a YUV luma plane.
int numberFromBgra(const std::uint8_t* pixels, int stride) {
    int k = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const std::uint8_t* p = pixels + 52 * stride + (52 + bit * 56) * 4;
        if (p[1] > 128) k |= 1 << bit;
    }
    return k;
}

int numberFromLuma(const std::uint8_t* luma, int stride) {
    int k = 0;
    for (int bit = 0; bit < kBits; ++bit)
        if (luma[52 * stride + 52 + bit * 56] > 128) k |= 1 << bit;
    return k;
}

// ---- One round's figures.

struct RoundFigures {
    double p50 = 0, p95 = 0, fps = 0, dropped = 0, cpuMs = 0;
    // Where ours lost frames: puts the capture never saw, units the streamer dropped, frames the
    // receiver never completed, keyframes asked for.
    int notCaptured = 0, streamerDropped = 0, notReceived = 0, keyframeRequests = 0;
};

RoundFigures figuresOf(const std::vector<Clock::time_point>& puts, const std::vector<std::optional<Clock::time_point>>& shown,
                       double seconds, double cpuSeconds) {
    std::vector<double> latencies;
    for (std::size_t n = 0; n < puts.size(); ++n)
        if (shown[n]) latencies.push_back(std::chrono::duration<double, std::milli>(*shown[n] - puts[n]).count());
    RoundFigures f;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        f.p50 = latencies[latencies.size() / 2];
        f.p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    }
    f.fps = static_cast<double>(latencies.size()) / seconds;
    f.dropped = 100.0 * static_cast<double>(puts.size() - latencies.size()) / static_cast<double>(puts.size());
    f.cpuMs = 1000.0 * cpuSeconds / static_cast<double>(puts.size());
    return f;
}

// ---- Ours.

RoundFigures runOurs(const testing::PrivateXvfb& xvfb, pid_t xvfbPid, Screen& screen, bool hevc, double seconds) {
    const int total = static_cast<int>(seconds * kFps);
    std::vector<Clock::time_point> puts(total);
    std::vector<std::optional<Clock::time_point>> shown(total);
    std::vector<std::atomic<int>> lastPut(kFrames);
    for (auto& p : lastPut) p = -1;
    std::atomic<bool> keyframeWanted{false};

    auto decoder = DisplayStreamDecoder::create(hevc);
    decoder->setOnKeyframeNeeded([&] { keyframeWanted = true; });
    std::mutex shownMutex;
    decoder->mailbox()->setOnPut([&, mailbox = decoder->mailbox().get()] {
        auto picture = mailbox->take();
        if (!picture) return;
        const auto now = Clock::now();
        const int k = numberFromBgra(picture->pixels.data(), picture->stride);
        if (k < kFrames) {
            const int n = lastPut[k].load();
            std::lock_guard lock(shownMutex);
            if (n >= 0 && !shown[n]) shown[n] = now;
        }
        mailbox->recycle(std::move(*picture));
    });
    DisplayStreamReceiver::Options receiverOptions;
    receiverOptions.bindAddress = "127.0.0.1";
    auto receiver = DisplayStreamReceiver::create([&](AccessUnit&& u, bool key) { decoder->submit(std::move(u), key); },
                                                  [&] { keyframeWanted = true; }, receiverOptions);
    receiver->start();
    auto streamer = DisplayStreamer::create("127.0.0.1", receiver->boundPort());
    DisplayEncoder::Settings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.bitrate = kBitrate;
    settings.fps = kFps;
    settings.hevc = hevc;
    auto encoder = DisplayEncoder::create(settings);
    encoder->setOnAccessUnit([&](AccessUnit&& u, bool key) { streamer->send(std::move(u), key); });

    // The capture side: woken by each put, grabs what the screen shows then.
    std::mutex captureMutex;
    std::condition_variable captureWake;
    int pending = -1;
    bool done = false;
    std::atomic<int> captured{0};
    std::thread capture([&] {
        auto grabber = ScreenGrabber::createX11(xvfb.display());
        YuvImage picture;
        picture.resize(kWidth, kHeight);
        for (;;) {
            {
                std::unique_lock lock(captureMutex);
                captureWake.wait(lock, [&] { return pending >= 0 || done; });
                if (done) return;
                pending = -1;
            }
            if (grabber->grab({0, 0, kWidth, kHeight}, picture)) {
                ++captured;
                encoder->encode(picture, keyframeWanted.exchange(false));
            }
        }
    });

    const double cpuBefore = processCpuSeconds() + childCpuSeconds(xvfbPid);
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    for (int n = 0; n < total; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * n / kFps));
        const int k = n % kFrames;
        lastPut[k] = n;
        puts[n] = Clock::now();
        screen.drawFrame(k);
        {
            std::lock_guard lock(captureMutex);
            pending = n;
        }
        captureWake.notify_one();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu = processCpuSeconds() + childCpuSeconds(xvfbPid) - cpuBefore;
    {
        std::lock_guard lock(captureMutex);
        done = true;
    }
    captureWake.notify_one();
    capture.join();
    encoder->invalidate();
    streamer->stop();
    receiver->stop();
    decoder->mailbox()->setOnPut(nullptr);
    std::lock_guard lock(shownMutex);
    auto figures = figuresOf(puts, shown, seconds, cpu);
    figures.notCaptured = total - captured.load();
    figures.streamerDropped = static_cast<int>(streamer->droppedFrames());
    figures.notReceived = captured.load() - figures.streamerDropped - static_cast<int>(receiver->framesCompleted());
    figures.keyframeRequests = static_cast<int>(receiver->keyframeRequests());
    return figures;
}

// ---- The baseline: bare libavcodec.

RoundFigures runBaseline(const std::vector<YuvImage>& frames, bool hevc, double seconds) {
    const int total = static_cast<int>(seconds * kFps);
    std::vector<Clock::time_point> puts(total);
    std::vector<std::optional<Clock::time_point>> shown(total);

    const AVCodec* encoderCodec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    AVCodecContext* enc = avcodec_alloc_context3(encoderCodec);
    enc->width = kWidth;
    enc->height = kHeight;
    enc->time_base = {1, kFps};
    enc->framerate = {kFps, 1};
    enc->gop_size = kFps * 10;
    enc->max_b_frames = 0;
    enc->bit_rate = kBitrate;
    const std::int64_t limit = DisplayEncoder::dataRateLimitBytes(kBitrate);
    enc->rc_max_rate = limit * 16;
    enc->rc_buffer_size = static_cast<int>(limit * 8);
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    const int threads = std::clamp(CPU_COUNT(&set), 1, 4);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    if (hevc) {
        const std::string params = "log-level=error:frame-threads=1:pools=" + std::to_string(threads);
        av_dict_set(&options, "x265-params", params.c_str(), 0);
    } else {
        enc->thread_count = threads;
    }
    avcodec_open2(enc, encoderCodec, &options);
    av_dict_free(&options);
    const AVCodec* decoderCodec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* dec = avcodec_alloc_context3(decoderCodec);
    dec->thread_type = FF_THREAD_SLICE;
    dec->thread_count = 2;
    dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(dec, decoderCodec, nullptr);
    AVFrame* in = av_frame_alloc();
    in->format = AV_PIX_FMT_YUV420P;
    in->width = kWidth;
    in->height = kHeight;
    av_frame_get_buffer(in, 0);
    AVFrame* out = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    SwsContext* rgb = nullptr;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 4);

    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    const auto due = [&](int n) { return start + std::chrono::microseconds(1'000'000LL * n / kFps); };
    for (int n = 0; n < total;) {
        std::this_thread::sleep_until(due(n));
        // Paced as the screen is: when work ran late, the frames whose time has passed are
        // skipped to the newest (as a capture sees only the latest screen).
        while (n + 1 < total && due(n + 1) <= Clock::now()) ++n;
        const YuvImage& frame = frames[static_cast<std::size_t>(n % kFrames)];
        puts[n] = due(n);
        av_frame_make_writable(in);
        for (int row = 0; row < kHeight; ++row)
            std::memcpy(in->data[0] + row * in->linesize[0], frame.y() + row * kWidth, kWidth);
        for (int row = 0; row < kHeight / 2; ++row) {
            std::memcpy(in->data[1] + row * in->linesize[1], frame.u() + row * kWidth / 2, kWidth / 2);
            std::memcpy(in->data[2] + row * in->linesize[2], frame.v() + row * kWidth / 2, kWidth / 2);
        }
        in->pts = n;
        avcodec_send_frame(enc, in);
        while (avcodec_receive_packet(enc, packet) == 0) {
            avcodec_send_packet(dec, packet);
            av_packet_unref(packet);
            while (avcodec_receive_frame(dec, out) == 0) {
                rgb = sws_getCachedContext(rgb, kWidth, kHeight, static_cast<AVPixelFormat>(out->format), kWidth, kHeight,
                                           AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
                std::uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
                int strides[4] = {kWidth * 4, 0, 0, 0};
                sws_scale(rgb, out->data, out->linesize, 0, kHeight, planes, strides);
                av_frame_unref(out);
                const int k = numberFromBgra(pixels.data(), kWidth * 4);
                if (k == n % kFrames) shown[n] = Clock::now();
            }
        }
        ++n;
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    sws_freeContext(rgb);
    av_packet_free(&packet);
    av_frame_free(&in);
    av_frame_free(&out);
    avcodec_free_context(&enc);
    avcodec_free_context(&dec);
    return figuresOf(puts, shown, seconds, cpu);
}

// ---- Printing.

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    return {values[values.size() / 2], values.front(), values.back()};
}

void printRow(const char* name, const std::vector<RoundFigures>& rounds) {
    auto pick = [&](double RoundFigures::*field) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*field);
        return spreadOf(v);
    };
    const auto p50 = pick(&RoundFigures::p50), p95 = pick(&RoundFigures::p95), fps = pick(&RoundFigures::fps),
               dropped = pick(&RoundFigures::dropped), cpu = pick(&RoundFigures::cpuMs);
    std::printf("  %-9s p50 %6.2f ms (%.2f-%.2f)  p95 %6.2f ms (%.2f-%.2f)  fps %5.1f (%.1f-%.1f)  dropped %5.2f %% "
                "(%.2f-%.2f)  CPU/frame %5.2f ms (%.2f-%.2f)\n",
                name, p50.median, p50.low, p50.high, p95.median, p95.low, p95.high, fps.median, fps.low, fps.high,
                dropped.median, dropped.low, dropped.high, cpu.median, cpu.low, cpu.high);
}

int runChild(const Options& options) {
    Log::setMinimumLevel(LogLevel::error);
    cpu_set_t set;
    if (options.twoCores) {
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        CPU_SET(1, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::perror("sched_setaffinity");
            return 1;
        }
    }
    sched_getaffinity(0, sizeof set, &set);
    testing::PrivateXvfb xvfb(kWidth, kHeight);
    if (!xvfb.running()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    Screen screen(xvfb.display());
    if (!screen.ok()) return 1;
    screen.drawDesktop();
    // The Xvfb's process: the newest child of ours.
    pid_t xvfbPid = -1;
    {
        std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
        pid_t pid;
        while (children >> pid) xvfbPid = pid;
    }

    // The baseline's frames, grabbed once from the same screen.
    std::vector<YuvImage> frames(kFrames);
    {
        auto grabber = ScreenGrabber::createX11(xvfb.display());
        for (int k = 0; k < kFrames; ++k) {
            screen.drawFrame(k);
            frames[k].resize(kWidth, kHeight);
            grabber->grab({0, 0, kWidth, kHeight}, frames[k]);
            if (numberFromLuma(frames[k].y(), kWidth) != k) {
                std::fprintf(stderr, "frame %d does not show its number\n", k);
                return 1;
            }
        }
    }

    for (const bool hevc : {false, true}) {
        if (hevc && !options.hevc) break;
        std::vector<RoundFigures> ours, baseline;
        for (int round = 0; round < options.rounds; ++round) {
            // Alternate who goes first.
            if (round % 2 == 0) {
                ours.push_back(runOurs(xvfb, xvfbPid, screen, hevc, options.seconds));
                baseline.push_back(runBaseline(frames, hevc, options.seconds));
            } else {
                baseline.push_back(runBaseline(frames, hevc, options.seconds));
                ours.push_back(runOurs(xvfb, xvfbPid, screen, hevc, options.seconds));
            }
        }
        std::printf("Display stream 1080p60, %s, %s (%d processors): %d rounds of %.0f s, alternating\n",
                    hevc ? "libx265" : "libx264", options.twoCores ? "taskset -c 0,1" : "all cores", CPU_COUNT(&set),
                    options.rounds, options.seconds);
        printRow("ours", ours);
        for (const auto& r : ours) {
            std::printf("            lost: %d not captured, %d dropped by the streamer, %d not received; %d keyframe requests\n",
                        r.notCaptured, r.streamerDropped, r.notReceived, r.keyframeRequests);
        }
        printRow("baseline", baseline);
        std::vector<double> ratios;
        for (int r = 0; r < options.rounds; ++r) ratios.push_back(baseline[r].p50 > 0 ? ours[r].p50 / baseline[r].p50 : 0);
        const auto ratio = spreadOf(ratios);
        std::printf("  ratio     p50 ours/baseline %.2f (%.2f-%.2f)\n", ratio.median, ratio.low, ratio.high);
        if (!hevc && options.twoCores) {
            std::vector<double> p50s, fpss, drops;
            for (const auto& r : ours) {
                p50s.push_back(r.p50);
                fpss.push_back(r.fps);
                drops.push_back(r.dropped);
            }
            const double p50 = spreadOf(p50s).median, fps = spreadOf(fpss).median, dropped = spreadOf(drops).median;
            auto verdict = [](bool met, double by, const char* unit) {
                static char text[64];
                if (met) return "met";
                std::snprintf(text, sizeof text, "missed by %.2f %s", by, unit);
                return static_cast<const char*>(text);
            };
            std::printf("  goal p50 < 25 ms: %s\n", verdict(p50 < 25, p50 - 25, "ms"));
            std::printf("  goal >= 59 fps: %s\n", verdict(fps >= 59, 59 - fps, "fps"));
            std::printf("  goal <= 1 %% dropped: %s\n", verdict(dropped <= 1, dropped - 1, "points"));
            std::printf("  goal p50 <= 2 x baseline: %s\n", verdict(ratio.median <= 2, ratio.median - 2, "x"));
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc) options.seconds = std::max(1.0, std::atof(argv[++i]));
        else if (arg == "--no-hevc") options.hevc = false;
        else if (arg == "--child") options.child = true;
        else if (arg == "--two-cores") options.twoCores = true;
    }
    if (options.child) return runChild(options);
    // Each processor set in a process of its own, one after the other.
    for (const bool twoCores : {false, true}) {
        std::vector<std::string> args = {argv[0], "--child", "--rounds", std::to_string(options.rounds), "--seconds",
                                         std::to_string(options.seconds)};
        if (!options.hevc) args.push_back("--no-hevc");
        if (twoCores) args.push_back("--two-cores");
        std::vector<char*> argvChild;
        for (auto& a : args) argvChild.push_back(a.data());
        argvChild.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argvChild.data(), environ) != 0) return 1;
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}
