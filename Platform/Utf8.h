#pragma once
// Whether bytes are well-formed UTF-8: no overlong forms, surrogates or values past Unicode.

#include <string_view>

namespace orbilane {

bool isUtf8(std::string_view text);

}  // namespace orbilane
