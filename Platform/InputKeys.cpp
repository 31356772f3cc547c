#include "Platform/InputKeys.h"

#include <array>

namespace orbilane {

namespace {

// Index = specialKey - 1, for 1 to 14.
constexpr std::array<Keysym, 14> kFirstSpecialKeys = {
    keysyms::backSpace, keysyms::tab,      keysyms::returnKey, keysyms::left, keysyms::up,
    keysyms::right,     keysyms::down,     keysyms::pageUp,    keysyms::pageDown, keysyms::home,
    keysyms::end,       keysyms::returnKey, keysyms::deleteKey, keysyms::escape,
};

}  // namespace

std::optional<Keysym> keysymForSpecialKey(std::int64_t specialKey) {
    if (specialKey >= 1 && specialKey <= 14) return kFirstSpecialKeys[static_cast<std::size_t>(specialKey - 1)];
    if (specialKey >= 21 && specialKey <= 32) return keysyms::f1 + static_cast<Keysym>(specialKey - 21);
    return std::nullopt;
}

std::optional<int> specialKeyForKeysym(Keysym keysym) {
    if (keysym == keysyms::isoLeftTab) return 2;  // Shift+Tab
    if (keysym >= keysyms::f1 && keysym <= keysyms::f12) return 21 + static_cast<int>(keysym - keysyms::f1);
    for (std::size_t i = 0; i < kFirstSpecialKeys.size(); ++i) {
        if (i == 11) continue;  // 12 is never sent: Return is 3
        if (kFirstSpecialKeys[i] == keysym) return static_cast<int>(i + 1);
    }
    return std::nullopt;
}

std::optional<Keysym> keysymForCodePoint(char32_t codePoint) {
    switch (codePoint) {
        case U'\n':
        case U'\r': return keysyms::returnKey;
        case U'\t': return keysyms::tab;
        case U'\b': return keysyms::backSpace;
        default: break;
    }
    if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0)) return std::nullopt;
    if (codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return std::nullopt;
    if (codePoint <= 0xff) return static_cast<Keysym>(codePoint);
    return 0x01000000u | static_cast<Keysym>(codePoint);
}

std::u32string decodeUtf8(const std::string& text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        char32_t value = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2, value = lead & 0x1f, minimum = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3, value = lead & 0x0f, minimum = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        } else {
            out.push_back(U'\ufffd');
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < size && (bytes[i + taken] & 0xc0) == 0x80) {
            value = (value << 6) | (bytes[i + taken] & 0x3f);
            ++taken;
        }
        if (taken < length || value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
            out.push_back(U'\ufffd');
        } else {
            out.push_back(value);
        }
        i += taken;
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

}  // namespace orbilane
