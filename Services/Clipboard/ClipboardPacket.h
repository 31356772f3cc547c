#pragma once
// "kdeconnect.clipboard", both ways: {"content": the clipboard's text}.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <string>
#include <string_view>

namespace orbilane {

enum class ClipboardError { wrongType, invalidContent };

const char* toString(ClipboardError error);

namespace ClipboardPacket {

inline constexpr const char* type = "kdeconnect.clipboard";

// The text, read in place: valid while the packet lives.
Result<std::string_view, ClipboardError> getContent(const DataPacket& packet);
DataPacket make(const std::string& content);

}  // namespace ClipboardPacket

}  // namespace orbilane
