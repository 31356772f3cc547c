#pragma once
// What a received packet offers of its payload: a transfer the consumer starts into a stream
// of its own. The payload layer implements it; packets and services only see this.

#include "Core/Utils/Streams.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace orbilane {

class PayloadDownload;

class PayloadDownloadDelegate {
public:
    virtual ~PayloadDownloadDelegate() = default;
    // At most once per transfer, on its delegate queue, after the stream was closed.
    virtual void downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) = 0;
};

class PayloadDownload {
public:
    virtual ~PayloadDownload() = default;

    // Set it before start().
    virtual void setDelegate(std::weak_ptr<PayloadDownloadDelegate> delegate) = 0;
    // Fetches into `stream` (not yet open; the transfer opens and closes it). Once; later calls
    // do nothing.
    virtual void start(std::shared_ptr<OutputStream> stream) = 0;
    // Ends the transfer; one that had not taken every announced byte fails.
    virtual void cancel() = 0;
    // Ends the transfer without telling the delegate. Any thread; idempotent.
    virtual void close() = 0;

    virtual std::optional<std::int64_t> payloadSize() const = 0;
    // Bytes the stream took so far.
    virtual std::int64_t bytesReceived() const = 0;
};

}  // namespace orbilane
