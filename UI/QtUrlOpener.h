#pragma once
// The URL opener over QDesktopServices::openUrl (xdg-open's handlers, no shell). Main thread.

#include "Platform/UrlOpener.h"

namespace orbilane {

class QtUrlOpener final : public UrlOpener {
public:
    bool open(const std::string& url) override;
};

}  // namespace orbilane
