#pragma once
// Text a peer chose (its device name or id) made fit for one line of a window: line breaks,
// tabs and other control characters become spaces, and very long text is cut with an
// ellipsis. Shown only through plain-text paths, never read as markup.

#include <QString>

#include <string_view>

namespace orbilane {

inline constexpr int peerLineMaxCharacters = 200;

QString peerLine(std::string_view utf8, int maxCharacters = peerLineMaxCharacters);

}  // namespace orbilane
