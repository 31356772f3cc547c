// Widget tests run on Qt's offscreen platform: no display, and never a window on the user's.

#include "UiTestSupport.h"

int main(int argc, char** argv) {
    return orbilane::testing::runUiTests(argc, argv, "offscreen");
}
