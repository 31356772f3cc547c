#pragma once
// What a browser window shows of a file system: a widget, told before its window closes so it
// can stop what it runs (a transfer). The window owns it.

#include "Files/FileSystem.h"
#include "Platform/UserDefaults.h"

#include <functional>
#include <memory>

class QWidget;

namespace orbilane {

class BrowserContent {
public:
    virtual ~BrowserContent() = default;
    virtual QWidget* widget() = 0;
    virtual void willClose() = 0;
};

using BrowserContentFactory = std::function<std::unique_ptr<BrowserContent>(std::shared_ptr<FileSystem>)>;

// The phone's browser view over the file system; its view choices are kept in `preferences`.
BrowserContentFactory androidBrowserContent(std::shared_ptr<UserDefaults> preferences);

}  // namespace orbilane
