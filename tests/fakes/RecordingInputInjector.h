#pragma once
// An input injector that writes down what it was asked to do, one line per call:
// "key 0xff0d shift", "text hé", "move 3 -2", "moveto 10 20", "scroll 0 12", "click left", "doubleclick",
// "press left", "release left".

#include "Platform/InputInjector.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace orbilane::testing {

class RecordingInputInjector final : public InputInjector {
public:
    bool available = true;
    int availabilityChecks = 0;
    std::vector<std::string> calls;

    bool isAvailable() override {
        ++availabilityChecks;
        return available;
    }
    void tapKey(Keysym keysym, KeyModifiers modifiers) override {
        calls.push_back(fmt::format("key {:#x}{}", keysym, describe(modifiers)));
    }
    void typeText(const std::u32string& text, KeyModifiers modifiers) override {
        std::string utf8;
        for (char32_t c : text) appendUtf8(utf8, c);
        calls.push_back("text " + utf8 + describe(modifiers));
    }
    void movePointer(double dx, double dy) override { calls.push_back(fmt::format("move {} {}", dx, dy)); }
    void movePointerTo(int x, int y) override { calls.push_back(fmt::format("moveto {} {}", x, y)); }
    void scroll(double dx, double dy) override { calls.push_back(fmt::format("scroll {} {}", dx, dy)); }
    void click(MouseButton button) override { calls.push_back("click " + name(button)); }
    void doubleClick() override { calls.push_back("doubleclick"); }
    void press(MouseButton button) override { calls.push_back("press " + name(button)); }
    void release(MouseButton button) override { calls.push_back("release " + name(button)); }

    std::vector<std::string> take() { return std::exchange(calls, {}); }

private:
    static std::string describe(KeyModifiers m) {
        std::string out;
        if (m.shift) out += " shift";
        if (m.ctrl) out += " ctrl";
        if (m.alt) out += " alt";
        if (m.super) out += " super";
        return out;
    }
    static std::string name(MouseButton button) {
        switch (button) {
            case MouseButton::left: return "left";
            case MouseButton::right: return "right";
            case MouseButton::middle: return "middle";
        }
        return "?";
    }
};

}  // namespace orbilane::testing
