#pragma once
// Hands a URL to the desktop's handler for it: a file to the program registered for its type,
// a web page to the browser. No shell is involved. Main thread only.

#include <string>

namespace orbilane {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // The URL's absolute text; false when the desktop could not hand it on.
    virtual bool open(const std::string& url) = 0;
};

}  // namespace orbilane
