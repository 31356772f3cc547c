#pragma once
// A second X client that plays the user's keyboard and mouse through XTest, for capture tests.
// Xlib stays in the .cpp (its macros clash with GoogleTest's names).

#include <cstdint>
#include <string>

namespace orbilane::testing {

class XTestDevice {
public:
    explicit XTestDevice(const std::string& display);
    ~XTestDevice();
    XTestDevice(const XTestDevice&) = delete;
    XTestDevice& operator=(const XTestDevice&) = delete;

    bool ready() const { return display_ != nullptr; }
    void key(std::uint32_t keysym);                 // press and release
    void keyDown(std::uint32_t keysym, bool down);  // one of the two
    void button(unsigned number);                   // press and release
    void buttonDown(unsigned number, bool down);
    void move(int dx, int dy);                      // relative, as a mouse moves
    void moveTo(int x, int y);                      // to that point of the screen

private:
    void* display_ = nullptr;
};

}  // namespace orbilane::testing
