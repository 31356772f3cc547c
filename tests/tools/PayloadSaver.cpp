#include "PayloadSaver.h"

#include "Core/Utils/FileStreams.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace orbilane::testing {

// A file stream that hashes what the file took. Driven by the download's write queue; read
// on the main thread only after the download reported its end.
class PayloadSaver::HashingFileStream final : public OutputStream {
public:
    explicit HashingFileStream(std::filesystem::path path)
        : file_(std::move(path)), context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) context_.reset();
    }

    void open() override { file_.open(); }
    void close() override { file_.close(); }
    std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) override {
        const std::ptrdiff_t taken = file_.write(data, length);
        if (taken > 0) {
            count_ += static_cast<std::uint64_t>(taken);
            if (context_ && EVP_DigestUpdate(context_.get(), data, static_cast<std::size_t>(taken)) != 1) {
                context_.reset();
            }
        }
        return taken;
    }
    bool hasSpaceAvailable() const override { return file_.hasSpaceAvailable(); }
    std::optional<std::string> streamError() const override { return file_.streamError(); }

    std::uint64_t count() const { return count_; }
    // Empty when hashing failed.
    std::string digestHex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (!context_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) return {};
        context_.reset();
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(hex[digest[i] >> 4]);
            text.push_back(hex[digest[i] & 0x0f]);
        }
        return text;
    }

private:
    FileOutputStream file_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
    std::uint64_t count_ = 0;
};

PayloadSaver::PayloadSaver(std::filesystem::path directory, Handler handler)
    : directory_(std::move(directory)), handler_(std::move(handler)) {}

PayloadSaver::~PayloadSaver() { closeAll(); }

std::filesystem::path PayloadSaver::freshPath(std::int64_t packetId) const {
    // Two peers may use the same packet id, and a directory may be used again.
    const std::string base = std::to_string(packetId);
    for (int attempt = 1;; ++attempt) {
        auto path = directory_ / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        std::error_code ec;
        const bool reserved = std::any_of(transfers_.begin(), transfers_.end(),
                                          [&](const auto& entry) { return entry.second.outcome.path == path; });
        if (!reserved && !std::filesystem::exists(path, ec)) return path;
    }
}

bool PayloadSaver::fetch(const DataPacket& packet, const std::string& deviceId) {
    if (!packet.downloadTask) return false;
    // A directory that cannot be made shows as a failed transfer: the file does not open.
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    Transfer transfer;
    transfer.outcome.deviceId = deviceId;
    transfer.outcome.packetId = packet.id;
    transfer.outcome.type = packet.type;
    transfer.outcome.path = freshPath(packet.id);
    transfer.outcome.payloadSize = packet.downloadTask->payloadSize();
    transfer.stream = std::make_shared<HashingFileStream>(transfer.outcome.path);
    auto task = packet.downloadTask;
    auto stream = transfer.stream;
    transfers_.emplace(task, std::move(transfer));
    task->setDelegate(std::weak_ptr<PayloadDownloadDelegate>(shared_from_this()));
    task->start(stream);
    return true;
}

void PayloadSaver::closeAll() {
    auto transfers = std::exchange(transfers_, {});
    for (auto& [task, transfer] : transfers) task->close();
}

void PayloadSaver::downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) {
    auto found = transfers_.find(task);
    if (found == transfers_.end()) return;
    Transfer transfer = std::move(found->second);
    transfers_.erase(found);
    Outcome& outcome = transfer.outcome;
    outcome.size = transfer.stream->count();
    outcome.success = success;
    if (success) {
        outcome.sha256 = transfer.stream->digestHex();
        outcome.success = !outcome.sha256.empty();
    }
    if (handler_) handler_(outcome);
}

}  // namespace orbilane::testing
