#pragma once
// The keys remote input speaks in: the protocol's "specialKey" numbers and X11 keysyms (plain
// numbers here, so that no Xlib header leaks into the code that uses them).

#include <cstdint>
#include <optional>
#include <string>

namespace orbilane {

using Keysym = std::uint32_t;

// Keysyms this program names (values of X11's keysymdef.h).
namespace keysyms {
inline constexpr Keysym backSpace = 0xff08;
inline constexpr Keysym tab = 0xff09;
inline constexpr Keysym returnKey = 0xff0d;
inline constexpr Keysym escape = 0xff1b;
inline constexpr Keysym home = 0xff50;
inline constexpr Keysym left = 0xff51;
inline constexpr Keysym up = 0xff52;
inline constexpr Keysym right = 0xff53;
inline constexpr Keysym down = 0xff54;
inline constexpr Keysym pageUp = 0xff55;
inline constexpr Keysym pageDown = 0xff56;
inline constexpr Keysym end = 0xff57;
inline constexpr Keysym f1 = 0xffbe;
inline constexpr Keysym f12 = 0xffc9;
inline constexpr Keysym deleteKey = 0xffff;
inline constexpr Keysym isoLeftTab = 0xfe20;
inline constexpr Keysym shiftL = 0xffe1;
inline constexpr Keysym shiftR = 0xffe2;
inline constexpr Keysym controlL = 0xffe3;
inline constexpr Keysym controlR = 0xffe4;
inline constexpr Keysym altL = 0xffe9;
inline constexpr Keysym altR = 0xffea;
inline constexpr Keysym superL = 0xffeb;
inline constexpr Keysym superR = 0xffec;
inline constexpr Keysym metaL = 0xffe7;
inline constexpr Keysym metaR = 0xffe8;
}  // namespace keysyms

struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;  // held locally; never sent to a phone

    bool operator==(const KeyModifiers&) const = default;
};

// The key a phone's "specialKey" names: 1-14 and 21-32 (12 is a second Return, 21-32 are
// F1-F12). None for every other number: they name nothing on this desktop.
std::optional<Keysym> keysymForSpecialKey(std::int64_t specialKey);

// The "specialKey" number a desktop key is sent as; none for keys sent as text or not at all
// (the keypad's Enter included).
std::optional<int> specialKeyForKeysym(Keysym keysym);

// The keysym that types one code point: Latin-1 as itself, the rest of Unicode in the
// 0x01000000 range; line feed and carriage return type Return, tab Tab, backspace BackSpace.
// None for other control characters.
std::optional<Keysym> keysymForCodePoint(char32_t codePoint);

// The code points of UTF-8 text; a malformed sequence becomes U+FFFD.
std::u32string decodeUtf8(const std::string& text);
// One code point (at most U+10FFFF) added to UTF-8 text.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace orbilane
