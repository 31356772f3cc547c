#include "Core/Utils/PeerText.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

TEST(PeerTextTest, EscapesControlCharactersAndCutsLongText) {
    struct Case {
        std::string text;
        std::size_t maxBytes;
        std::string expected;
    };
    const Case cases[] = {
        {"Phone of Ann", 128, "Phone of Ann"},
        {"Téléphone", 128, "Téléphone"},
        {"a\nERROR forged line", 128, "a\\nERROR forged line"},
        {"a\r\tb", 128, "a\\r\\tb"},
        {"\x1b[31mred\x1b[0m", 128, "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0del\x7f", 8), 128, "nul\\x00del\\x7f"},
        {"back\\slash", 128, "back\\\\slash"},  // so that an escape in the text is no escape we made
        {"", 128, ""},
        {"abcdef", 3, "abc...(6 bytes)"},
        {"abc", 3, "abc"},
        {"\n\n\n\n", 2, "\\n\\n...(4 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(peerText(c.text, c.maxBytes), c.expected) << c.text;
    EXPECT_EQ(peerText(std::string(10000, 'x')).size(), 128u + std::string("...(10000 bytes)").size());
}

}  // namespace
}  // namespace orbilane
