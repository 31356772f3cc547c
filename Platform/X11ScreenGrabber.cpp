#include "Platform/X11ScreenGrabber.h"

#include "Platform/Log.h"
#include "Platform/RgbToYuv.h"
#include "Platform/X11InputInjector.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace orbilane {

struct X11ScreenGrabber::Connection {
    Display* display = nullptr;
    Window root = 0;
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    SwsContext* scaler = nullptr;

    ~Connection() {
        dropImage();
        sws_freeContext(scaler);
        if (display != nullptr) XCloseDisplay(display);
    }

    void dropImage() {
        if (image == nullptr) return;
        XShmDetach(display, &shm);
        XSync(display, False);
        XDestroyImage(image);
        shmdt(shm.shmaddr);
        image = nullptr;
        shm = {};
    }

    // A shared-memory image of width × height, reused while the size stays.
    bool ensureImage(int width, int height) {
        if (image != nullptr && image->width == width && image->height == height) return true;
        dropImage();
        const int screen = DefaultScreen(display);
        image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                ZPixmap, nullptr, &shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image == nullptr) return false;
        shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            XDestroyImage(image);
            image = nullptr;
            return false;
        }
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shm);
        XSync(display, False);
        // Marked for removal now: it goes when both sides have detached, also if we crash.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (!attached) {
            if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            image = nullptr;
            shm = {};
            return false;
        }
        return true;
    }
};

std::unique_ptr<ScreenGrabber> ScreenGrabber::createX11(const std::string& displayName) {
    return X11ScreenGrabber::open(displayName);
}

std::unique_ptr<X11ScreenGrabber> X11ScreenGrabber::open(const std::string& displayName) {
    std::unique_ptr<X11ScreenGrabber> grabber(new X11ScreenGrabber(displayName));
    if (grabber->connection() == nullptr) return nullptr;
    return grabber;
}

X11ScreenGrabber::X11ScreenGrabber(std::string displayName) : displayName_(std::move(displayName)) {}

X11ScreenGrabber::~X11ScreenGrabber() = default;

X11ScreenGrabber::Connection* X11ScreenGrabber::connection() {
    std::lock_guard lock(mutex_);
    auto& slot = connections_[std::this_thread::get_id()];
    if (slot) return slot.get();
    // The default handler ends the process on any protocol error.
    logXErrorsInsteadOfExiting();
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (display == nullptr) {
        Logger::general().error("Screen grabber could not open display {}", displayName_);
        connections_.erase(std::this_thread::get_id());
        return nullptr;
    }
    if (!XShmQueryExtension(display)) {
        Logger::general().error("Display {} has no shared-memory extension", displayName_);
        XCloseDisplay(display);
        connections_.erase(std::this_thread::get_id());
        return nullptr;
    }
    slot = std::make_unique<Connection>();
    slot->display = display;
    slot->root = DefaultRootWindow(display);
    return slot.get();
}

std::optional<ScreenGrabber::Size> X11ScreenGrabber::screenSize() {
    Connection* c = connection();
    if (c == nullptr) return std::nullopt;
    const int screen = DefaultScreen(c->display);
    return Size{DisplayWidth(c->display, screen), DisplayHeight(c->display, screen)};
}

bool X11ScreenGrabber::grab(const Rect& area, YuvImage& out) {
    Connection* c = connection();
    if (c == nullptr || area.width < 1 || area.height < 1 || out.width < 2 || out.height < 2) return false;
    const int screen = DefaultScreen(c->display);
    if (area.x < 0 || area.y < 0 || area.x + area.width > DisplayWidth(c->display, screen) ||
        area.y + area.height > DisplayHeight(c->display, screen)) {
        return false;
    }
    if (!c->ensureImage(area.width, area.height)) {
        Logger::general().error("Screen grabber could not make a shared image of {}x{}", area.width, area.height);
        return false;
    }
    if (!XShmGetImage(c->display, c->root, c->image, area.x, area.y, AllPlanes)) return false;
    if (c->image->bits_per_pixel != 32) return false;
    if (out.data.size() < YuvImage::byteCount(out.width, out.height)) out.resize(out.width, out.height);
    // 32-bit TrueColor: B, G, R, X in memory on little-endian servers.
    if (c->image->byte_order == LSBFirst && area.width == out.width && area.height == out.height) {
        convertBgrxToYuv420(reinterpret_cast<const std::uint8_t*>(c->image->data), c->image->bytes_per_line, out);
        return true;
    }
    const AVPixelFormat source = c->image->byte_order == LSBFirst ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
    c->scaler = sws_getCachedContext(c->scaler, area.width, area.height, source, out.width, out.height,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (c->scaler == nullptr) return false;
    const std::uint8_t* sourcePlanes[4] = {reinterpret_cast<const std::uint8_t*>(c->image->data), nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {c->image->bytes_per_line, 0, 0, 0};
    std::uint8_t* planes[4] = {out.y(), out.u(), out.v(), nullptr};
    const int strides[4] = {out.lumaStride(), out.chromaStride(), out.chromaStride(), 0};
    sws_scale(c->scaler, sourcePlanes, sourceStrides, 0, area.height, planes, strides);
    return true;
}

}  // namespace orbilane
