#pragma once
// A received packet's payload without a socket: start() writes the bytes the test gave into the
// stream (stopping at the first refusal), closes it and tells the delegate on the main queue,
// as a transfer does; or holds until finish() when `hold` is set.

#include "Core/Packets/PayloadDownload.h"
#include "Platform/MainQueue.h"

#include <memory>
#include <optional>
#include <string>

namespace orbilane::testing {

class FakePayloadDownload final : public PayloadDownload, public std::enable_shared_from_this<FakePayloadDownload> {
public:
    // Announces the size of `bytes`.
    explicit FakePayloadDownload(std::string bytes)
        : bytes_(std::move(bytes)), announced_(static_cast<std::int64_t>(bytes_.size())) {}
    // Announces `announced` (none: no size) whatever comes.
    FakePayloadDownload(std::string bytes, std::optional<std::int64_t> announced)
        : bytes_(std::move(bytes)), announced_(announced) {}

    void setDelegate(std::weak_ptr<PayloadDownloadDelegate> delegate) override { delegate_ = std::move(delegate); }
    void start(std::shared_ptr<OutputStream> stream) override {
        if (started || closed) return;
        started = true;
        stream_ = std::move(stream);
        if (!hold) finish();
    }
    // Ends a held transfer: the bytes go in, then the delegate hears how it went.
    void finish() {
        if (!stream_) return;
        stream_->open();
        std::size_t done = 0;
        bool ok = true;
        while (done < bytes_.size()) {
            const auto put = stream_->write(reinterpret_cast<const std::uint8_t*>(bytes_.data()) + done,
                                            bytes_.size() - done);
            if (put <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(put);
        }
        received_ = static_cast<std::int64_t>(done);
        stream_->close();
        stream_.reset();
        const bool success = ok && !failTransfer && (!announced_ || *announced_ == received_);
        MainQueue::main()->post([self = shared_from_this(), success] {
            if (auto delegate = self->delegate_.lock()) delegate->downloadTaskFinished(self, success);
        });
    }
    void cancel() override {}
    void close() override { closed = true; }

    std::optional<std::int64_t> payloadSize() const override { return announced_; }
    std::int64_t bytesReceived() const override { return received_; }

    bool hold = false;
    bool failTransfer = false;
    bool started = false;
    bool closed = false;

private:
    std::string bytes_;
    std::optional<std::int64_t> announced_;
    std::weak_ptr<PayloadDownloadDelegate> delegate_;
    std::shared_ptr<OutputStream> stream_;
    std::int64_t received_ = 0;
};

}  // namespace orbilane::testing
