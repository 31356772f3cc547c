#pragma once
// The line protocol of the test tools (orbilane-linkharness, orbilane-testhost): commands come
// in on stdin one per line, events go out on stdout as one JSON object per line with "event"
// first, flushed after each. tests/tools/README.md documents both tools.

#include "Core/Devices/Device.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilane::testing {

// One event line; only the main thread prints.
void emitEvent(const char* event, const Json& fields = Json::object());
Json optionalString(const std::optional<std::string>& value);
// The packet exactly as it goes on the wire, as an object.
Json packetJson(const DataPacket& packet);
// What the device knows of its peer and its links, as the `device` event line carries it.
Json deviceJson(const std::shared_ptr<Device>& device);
// Ids of the devices, in order.
Json deviceIds(const std::vector<std::shared_ptr<Device>>& devices);
// Reads stdin until it ends, handing each line (without its line end) to `onLine` on the
// calling thread. Blocks: run it on a thread of its own.
void readLines(const std::function<void(std::string)>& onLine);

}  // namespace orbilane::testing
