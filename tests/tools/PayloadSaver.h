#pragma once
// Fetches the payloads of received packets into files of one directory, hashing the bytes on
// their way to disk, and reports each transfer once when it ends. Main thread.

#include "Core/Packets/DataPacket.h"
#include "Core/Packets/PayloadDownload.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orbilane::testing {

class PayloadSaver : public PayloadDownloadDelegate, public std::enable_shared_from_this<PayloadSaver> {
public:
    struct Outcome {
        std::string deviceId;
        std::int64_t packetId = 0;
        std::string type;
        std::filesystem::path path;
        bool success = false;
        // Bytes written to the file.
        std::uint64_t size = 0;
        // The announced size, when there was one.
        std::optional<std::int64_t> payloadSize;
        // SHA-256 of the bytes written, as lower-case hex; empty on failure.
        std::string sha256;
    };
    using Handler = std::function<void(const Outcome&)>;

    PayloadSaver(std::filesystem::path directory, Handler handler);
    ~PayloadSaver() override;

    const std::filesystem::path& directory() const { return directory_; }

    // Starts fetching the packet's payload into a new file named after the packet id. False
    // when the packet offers no download.
    bool fetch(const DataPacket& packet, const std::string& deviceId);
    // Ends every transfer still running without reporting it.
    void closeAll();

    void downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) override;

private:
    class HashingFileStream;
    struct Transfer {
        Outcome outcome;
        std::shared_ptr<HashingFileStream> stream;
    };

    std::filesystem::path freshPath(std::int64_t packetId) const;

    const std::filesystem::path directory_;
    const Handler handler_;
    std::map<std::shared_ptr<PayloadDownload>, Transfer> transfers_;
};

}  // namespace orbilane::testing
