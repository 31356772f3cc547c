#include "Files/SftpSession.h"

#include <limits>

namespace orbilane {

std::int64_t SftpAttributes::clampedSize() const {
    if (!size) return 0;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(*size > max ? max : *size);
}

std::optional<std::string> childName(std::string_view serverName) {
    std::string_view name = serverName;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

}  // namespace orbilane
