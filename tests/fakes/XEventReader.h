#pragma once
// A small X client for input tests: one window over the whole screen, focused, that writes
// down the input it receives as lines: "key h", "key Return", "key A" (the text or keysym name
// the key gives with the modifiers held), "press 1", "release 1", "motion 103 98 held=1".
// Xlib stays in the .cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orbilane::testing {

class XEventReader {
public:
    explicit XEventReader(const std::string& display);
    ~XEventReader();
    XEventReader(const XEventReader&) = delete;
    XEventReader& operator=(const XEventReader&) = delete;

    bool ready() const;

    // Reads events until `lines` holds what `done` wants or the deadline passes; returns
    // whether it did.
    bool readUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // Reads until the lines so far end with `expected`.
    bool readUntilEndsWith(const std::vector<std::string>& expected);

    std::vector<std::string> lines;
    // Where each press and release of `lines` happened on the screen, in their order.
    std::vector<std::pair<int, int>> buttonPlaces;

    std::pair<int, int> pointer() const;
    void warpPointer(int x, int y);
    // Whether this client can grab the pointer now (and lets it go again at once).
    bool canGrabPointer();
    // Holds (or lets go of) an active grab of the pointer, as a competing client would.
    bool grabPointer();
    void ungrabPointer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbilane::testing
