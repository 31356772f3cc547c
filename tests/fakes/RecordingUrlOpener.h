#pragma once
// The desktop's opener without a desktop: it records every URL it is asked to open and
// answers `opens`.

#include "Platform/UrlOpener.h"

#include <string>
#include <vector>

namespace orbilane::testing {

class RecordingUrlOpener final : public UrlOpener {
public:
    bool open(const std::string& url) override {
        opened.push_back(url);
        return opens;
    }

    std::vector<std::string> opened;
    bool opens = true;
};

}  // namespace orbilane::testing
