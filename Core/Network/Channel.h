#pragma once
// One TCP stream on an event loop, with the link's chain of stages: an optional TLS stage at
// the front (inserted on upgrade, taking over the bytes read past the last line), the line
// decoder, and the handler that gets each line. Outgoing bytes go out raw, or through TLS once
// it is inserted. Everything runs on the channel's strand; the public calls may come from any
// thread.

#include "Core/Network/KDEConnectPacketDecoder.h"
#include "Core/Network/TlsEngine.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace orbilane {

// Inbound events of a channel, called on its strand.
class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    virtual void channelRead(std::string_view line) = 0;
    // The TLS handshake completed; called before any byte decrypted after it is passed on.
    virtual void channelTlsEstablished() = 0;
    // The channel closed; called once.
    virtual void channelInactive() = 0;
    virtual void channelError(const std::string& error) = 0;
};

class Channel : public std::enable_shared_from_this<Channel> {
public:
    using Executor = asio::strand<asio::any_io_executor>;
    using WriteCompletion = std::function<void(std::error_code)>;

    struct Options {
        std::chrono::milliseconds connectTimeout{10000};
        // Line bound; none means unbounded.
        std::optional<std::size_t> maxLineLength;
    };

    // A channel that connects later with connect().
    static std::shared_ptr<Channel> create(asio::io_context& context, Options options);
    // A channel over a connected socket (accepted by a listener); call start() to read.
    static std::shared_ptr<Channel> adopt(asio::ip::tcp::socket socket, Options options);

    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void setHandler(std::weak_ptr<ChannelHandler> handler);

    // Opens the socket with the link options (address reuse, keep-alive 10 s / 5 s / 3 probes,
    // no delay) and connects; writes issued meanwhile wait and go out first once connected.
    void connect(asio::ip::tcp::endpoint endpoint, std::function<void(std::error_code)> done);
    void start();

    // Writes bytes; `done` runs on the strand once they (or their TLS records) are on the wire,
    // or with an error. Bytes written while a TLS handshake is running wait for its end.
    void write(std::string bytes, WriteCompletion done = nullptr);

    // Both directions, at once. Pending writes fail with operation_aborted.
    void close();
    // Sending direction only, after the pending writes: TLS close_notify, then shutdown(SHUT_WR).
    void closeOutput();

    // While held, received bytes are kept raw instead of decoded: for a stream on which the
    // peer's next bytes are TLS records that may arrive before the TLS stage is in place.
    // Only a first TLS flight's worth is kept; a peer sending more is closed.
    void holdInbound();
    // Puts TLS in front of the chain; bytes read but not yet decoded go to it. On the strand.
    void insertTls(std::unique_ptr<TlsEngine> engine);
    // Applies at once when called on the strand (from a line handler, so the lines after it
    // in the same read see it), else before the next read is decoded.
    void setMaxLineLength(std::optional<std::size_t> maxLineLength);
    // While paused no read is issued: the peer's bytes wait in the socket and, once that is
    // full, in the peer. A read under way still finishes and is decoded. On the strand.
    void setReadingPaused(bool paused);
    bool readingPaused() const { return readingPaused_; }

    const Executor& executor() const { return strand_; }
    bool runningInLoop() const { return strand_.running_in_this_thread(); }
    template <class F>
    void execute(F&& fn) {
        asio::post(strand_, std::forward<F>(fn));
    }

    std::optional<asio::ip::tcp::endpoint> remoteEndpoint() const { return remote_; }
    bool hasTls() const { return tls_ != nullptr; }

private:
    struct PendingCompletion {
        std::uint64_t offset;
        WriteCompletion done;
    };

    Channel(asio::ip::tcp::socket socket, Options options);

    void startReading();
    void onRead(std::error_code error, std::size_t count);
    void processTls();
    void decode(std::string_view bytes);
    void endOfStream();
    void enqueueOutput(std::string_view bytes, WriteCompletion done);
    void writePlaintextThroughTls(std::string_view bytes, WriteCompletion done);
    void flushTlsOutput();
    void startWriting();
    void onWritten(std::error_code error, std::size_t count);
    void maybeShutdownOutput();
    void closeNow();
    void failCompletions(std::error_code error);
    void reportError(const std::string& error);
    std::shared_ptr<ChannelHandler> handler() const { return handler_.lock(); }

    asio::ip::tcp::socket socket_;
    Executor strand_;
    Options options_;
    std::weak_ptr<ChannelHandler> handler_;
    std::optional<asio::ip::tcp::endpoint> remote_;
    asio::steady_timer connectTimer_;

    KDEConnectPacketDecoder decoder_;
    std::unique_ptr<TlsEngine> tls_;
    std::string readBuffer_;
    std::string plaintext_;
    std::string held_;
    bool holding_ = false;

    std::string outBuffer_;
    std::string inflight_;
    std::uint64_t producedTotal_ = 0;
    std::uint64_t writtenTotal_ = 0;
    std::deque<PendingCompletion> completions_;
    // Plaintext written before the TLS handshake finished.
    std::deque<std::pair<std::string, WriteCompletion>> awaitingHandshake_;

    bool connected_ = false;
    bool reading_ = false;
    bool readingPaused_ = false;
    bool writing_ = false;
    bool outputClosing_ = false;
    bool outputClosed_ = false;
    bool closed_ = false;
    bool inactiveReported_ = false;
};

}  // namespace orbilane
