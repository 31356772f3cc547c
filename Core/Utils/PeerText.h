#pragma once
// Text a peer chose (its device name and id, a target id) made fit for one log line: control
// characters are escaped, so that it cannot start a forged line or reach a terminal as an
// escape sequence, and it is cut after a bound, so that it cannot fill the log.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbilane {

// `\n`, `\r`, `\t`, `\\` and every other byte below 0x20 or 0x7F as `\xHH`; after `maxBytes` of
// the text, "..." and the length of the whole.
std::string peerText(std::string_view text, std::size_t maxBytes = 128);

}  // namespace orbilane
