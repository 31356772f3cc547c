#pragma once
// "kdeconnect.clipboard", both ways: {"content": the clipboard's text}.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <string>

namespace orbilane {

enum class ClipboardError { wrongType, invalidContent };

const char* toString(ClipboardError error);

namespace ClipboardPacket {

inline constexpr const char* type = "kdeconnect.clipboard";

Result<std::string, ClipboardError> getContent(const DataPacket& packet);
DataPacket make(const std::string& content);

}  // namespace ClipboardPacket

}  // namespace orbilane
