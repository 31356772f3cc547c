#pragma once
// Entry point and helpers shared by the widget tests and the screenshot tests: a private
// ORBILANE_HOME and runtime directory per process, and one QApplication for all tests.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orbilane::testing {

// Runs the tests with a QApplication on `platform` ("offscreen", "xcb").
inline int runUiTests(int argc, char** argv, const char* platform) {
    std::string home = (std::filesystem::temp_directory_path() / "orbilane-test-XXXXXX").string();
    if (mkdtemp(home.data()) == nullptr) return 2;
    setenv("ORBILANE_HOME", home.c_str(), 1);
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        const auto runtime = home + "/runtime";
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", platform, 1);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        rc = RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}

// Runs what Qt has queued (events, deferred deletions), without waiting for anything new.
inline void processQtEvents() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

}  // namespace orbilane::testing
