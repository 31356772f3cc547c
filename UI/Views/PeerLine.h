#pragma once
// Text a peer chose (its device name or id, an error its server sent) made fit for one line of a
// window or an alert: line breaks, tabs and other control characters become spaces, and very
// long text is cut with an ellipsis. Shown only through plain-text paths, never read as markup.

#include <QString>

#include <string_view>

namespace orbilane {

inline constexpr int peerLineMaxCharacters = 200;
// For a message that quotes a peer (an alert's reason naming a device, its addresses and an error
// of its server).
inline constexpr int peerMessageMaxCharacters = 1000;

QString peerLine(std::string_view utf8, int maxCharacters = peerLineMaxCharacters);

}  // namespace orbilane
