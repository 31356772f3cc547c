#pragma once
// What the USB accessory streamer needs of a connected accessory link: a blocking write of
// bytes to the bulk-out pipe and a close. The program's libusb host implements it; tests use
// a recording fake.

#include "Platform/Result.h"

#include <cstdint>
#include <span>
#include <string>

namespace orbilane {

class AccessoryStreamHost {
public:
    virtual ~AccessoryStreamHost() = default;
    // Writes every byte into the pipe, blocking until it is there or the link gives up; the
    // failure's description otherwise.
    virtual Result<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
    // Releases the link. Called once no write is in progress any more.
    virtual void close() = 0;
};

}  // namespace orbilane
