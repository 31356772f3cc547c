#include "Platform/X11Desktop.h"

#include "Platform/Log.h"
#include "Platform/X11InputInjector.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <png.h>

#include <mutex>

namespace orbilane {

namespace {

class X11CursorSource final : public CursorSource {
public:
    explicit X11CursorSource(Display* display) : display_(display) {}
    ~X11CursorSource() override { XCloseDisplay(display_); }

    std::optional<CursorImage> current() override {
        std::lock_guard lock(mutex_);
        XFixesCursorImage* image = XFixesGetCursorImage(display_);
        if (!image) return std::nullopt;
        CursorImage cursor;
        cursor.width = image->width;
        cursor.height = image->height;
        cursor.hotX = image->xhot;
        cursor.hotY = image->yhot;
        cursor.x = image->x;
        cursor.y = image->y;
        cursor.serial = image->cursor_serial;
        const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
        cursor.pixels.resize(count);
        // Xlib hands the 32-bit pixels out in longs.
        for (std::size_t i = 0; i < count; ++i) cursor.pixels[i] = static_cast<std::uint32_t>(image->pixels[i]);
        XFree(image);
        return cursor;
    }

private:
    std::mutex mutex_;
    Display* display_;
};

}  // namespace

std::unique_ptr<CursorSource> CursorSource::createX11(const std::string& displayName) {
    logXErrorsInsteadOfExiting();
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return nullptr;
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<X11CursorSource>(display);
}

std::optional<ScreenRect> primaryMonitorBounds(const std::string& displayName) {
    logXErrorsInsteadOfExiting();
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return std::nullopt;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    std::optional<ScreenRect> found;
    for (int i = 0; i < count; ++i) {
        const ScreenRect rect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
        if (monitors[i].primary) {
            found = rect;
            break;
        }
        if (!found) found = rect;
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (!found) found = ScreenRect{0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
    XCloseDisplay(display);
    return found;
}

std::vector<std::uint8_t> cursorPng(const CursorImage& cursor) {
    if (cursor.width < 1 || cursor.height < 1 || cursor.width > 1024 || cursor.height > 1024 ||
        cursor.pixels.size() != static_cast<std::size_t>(cursor.width) * cursor.height) {
        return {};
    }
    std::vector<std::uint8_t> rgba(cursor.pixels.size() * 4);
    for (std::size_t i = 0; i < cursor.pixels.size(); ++i) {
        const std::uint32_t p = cursor.pixels[i];
        const unsigned a = p >> 24;
        auto straight = [a](unsigned c) { return static_cast<std::uint8_t>(a ? std::min(255u, (c * 255 + a / 2) / a) : 0); };
        rgba[i * 4 + 0] = straight((p >> 16) & 0xFF);
        rgba[i * 4 + 1] = straight((p >> 8) & 0xFF);
        rgba[i * 4 + 2] = straight(p & 0xFF);
        rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(cursor.width);
    image.height = static_cast<png_uint_32>(cursor.height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
    out.resize(size);
    return out;
}

}  // namespace orbilane
