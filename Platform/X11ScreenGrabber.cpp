#include "Platform/X11ScreenGrabber.h"

#include "Platform/Log.h"
#include "Platform/RgbToYuv.h"
#include "Platform/X11InputInjector.h"

#include <algorithm>
#include <climits>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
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
    // Drawing on the root since the last look; 0 without the DAMAGE extension.
    Damage damage = 0;
    // RandR's first event number; -1 without RandR.
    int randrEventBase = -1;
    bool watched = false;

    ~Connection() {
        dropImage();
        sws_freeContext(scaler);
        if (damage != 0) XDamageDestroy(display, damage);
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

namespace {

// Asks for the root's damage and for RandR's size changes on this connection. Without DAMAGE
// (or the XFixes regions it reports in) the connection has no damage object.
void watchScreen(X11ScreenGrabber::Connection& c) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (XRRQueryExtension(c.display, &eventBase, &errorBase)) {
        c.randrEventBase = eventBase;
        XRRSelectInput(c.display, c.root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    major = 5;
    minor = 0;
    if (!XFixesQueryExtension(c.display, &eventBase, &errorBase) || !XFixesQueryVersion(c.display, &major, &minor) || major < 2) {
        return;
    }
    major = 1;
    minor = 1;
    if (!XDamageQueryExtension(c.display, &eventBase, &errorBase) || !XDamageQueryVersion(c.display, &major, &minor)) return;
    c.damage = XDamageCreate(c.display, c.root, XDamageReportNonEmpty);
    XSync(c.display, False);
}

short clampShort(int value) { return static_cast<short>(std::clamp(value, SHRT_MIN, SHRT_MAX)); }
unsigned short clampUnsignedShort(int value) { return static_cast<unsigned short>(std::clamp(value, 0, USHRT_MAX)); }

}  // namespace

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
    watchScreen(*slot);
    return slot.get();
}

std::optional<ScreenGrabber::Changes> X11ScreenGrabber::changes(const Rect& area) {
    Connection* c = connection();
    if (c == nullptr || c->damage == 0) return std::nullopt;
    Changes out{false, false};
    if (!c->watched) {
        c->watched = true;
        out = Changes{};
    }
    // Damage notices only wake the queue; the region below says where. RandR's events also
    // bring this connection's idea of the screen's size up to date.
    while (XPending(c->display) > 0) {
        XEvent event;
        XNextEvent(c->display, &event);
        if (c->randrEventBase >= 0 &&
            (event.type == c->randrEventBase + RRScreenChangeNotify || event.type == c->randrEventBase + RRNotify)) {
            XRRUpdateConfiguration(&event);
            out.screenChanged = true;
        }
    }
    XserverRegion drawn = XFixesCreateRegion(c->display, nullptr, 0);
    XDamageSubtract(c->display, c->damage, None, drawn);
    XRectangle rect{clampShort(area.x), clampShort(area.y), clampUnsignedShort(area.width), clampUnsignedShort(area.height)};
    XserverRegion watched = XFixesCreateRegion(c->display, &rect, 1);
    XFixesIntersectRegion(c->display, drawn, drawn, watched);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(c->display, drawn, &count);
    if (rects != nullptr) XFree(rects);
    XFixesDestroyRegion(c->display, watched);
    XFixesDestroyRegion(c->display, drawn);
    if (count > 0) out.drawn = true;
    return out;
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
