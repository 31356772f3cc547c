// Screenshot tests draw real windows on the X server that scripts/test starts and names in
// ORBILANE_TEST_DISPLAY. Without one (a plain build, test discovery) they run offscreen and
// skip, so that no window ever opens on the user's own display.

#include "ScreenshotSupport.h"
#include "UiTestSupport.h"

#include <cstdlib>

int main(int argc, char** argv) {
    const char* display = std::getenv("ORBILANE_TEST_DISPLAY");
    if (display && *display) {
        setenv("DISPLAY", display, 1);
        orbilane::testing::screenshotDisplayAvailable() = true;
        return orbilane::testing::runUiTests(argc, argv, "xcb");
    }
    unsetenv("DISPLAY");
    return orbilane::testing::runUiTests(argc, argv, "offscreen");
}
