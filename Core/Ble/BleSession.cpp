#include "Core/Ble/BleSession.h"

#include "Platform/Log.h"

#include <algorithm>

namespace orbilane {

namespace {

const Logger& log() { return Logger::network(); }


}  // namespace

const BleUuid& BleConstants::serviceUUID() {
    static const BleUuid uuid = *BleUuid::fromString("6C8F1E40-1B6B-4A7A-9F3A-2B1C9D4E5F60");
    return uuid;
}

const BleUuid& BleConstants::txCharacteristicUUID() {
    static const BleUuid uuid = *BleUuid::fromString("6C8F1E41-1B6B-4A7A-9F3A-2B1C9D4E5F60");
    return uuid;
}

const BleUuid& BleConstants::rxCharacteristicUUID() {
    static const BleUuid uuid = *BleUuid::fromString("6C8F1E42-1B6B-4A7A-9F3A-2B1C9D4E5F60");
    return uuid;
}

std::size_t BleConstants::chunkLength(std::size_t platformMaximum) {
    return std::min(std::max(platformMaximum, minimumChunkLength), maximumChunkLength);
}

std::shared_ptr<BleSession> BleSession::centralRole(const BleUuid& peripheral, const BleUuid& txCharacteristic,
                                                    Clock::time_point now) {
    auto session = std::make_shared<BleSession>(Role::central, peripheral, now);
    session->peripheral = peripheral;
    session->txCharacteristic = txCharacteristic;
    return session;
}

std::shared_ptr<BleSession> BleSession::peripheralRole(const BleUuid& central, Clock::time_point now) {
    auto session = std::make_shared<BleSession>(Role::peripheral, central, now);
    session->central = central;
    return session;
}

BleSession::BleSession(Role role, const BleUuid& peerId, Clock::time_point now)
    : role(role), peerId(peerId), lastActivity(now) {}

// MARK: - Receiving

BleSession::AppendResult BleSession::append(std::string_view bytes, Clock::time_point now) {
    lastActivity = now;
    buffer.append(bytes);
    if (buffer.size() > BleConstants::maximumBufferLength) {
        log().error("Discarding {} unterminated BLE bytes from {}", buffer.size(), peerId.toString());
        buffer.clear();
        scanned_ = 0;
        return AppendResult::overflowed;
    }
    return AppendResult::appended;
}

std::optional<std::string> BleSession::nextMessage() {
    while (true) {
        const auto end = buffer.find('\n', std::min(scanned_, buffer.size()));
        if (end == std::string::npos) {
            scanned_ = buffer.size();
            return std::nullopt;
        }
        std::string message = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        scanned_ = 0;
        if (!message.empty()) return message;
    }
}

// MARK: - Sending

void BleSession::enqueue(std::string data, std::function<void(bool)> completion) {
    outgoing.push_back(OutgoingMessage{std::move(data), std::move(completion), 0});
}

namespace {

void dropFinishedHeads(std::deque<OutgoingMessage>& queue, BleSession::Finished& finished) {
    while (!queue.empty() && queue.front().offset >= queue.front().data.size()) {
        finished.emplace_back(std::move(queue.front().completion), true);
        queue.pop_front();
    }
}

std::string chunkOf(const OutgoingMessage& head, std::size_t platformMaximum) {
    const std::size_t size = BleConstants::chunkLength(platformMaximum);
    const std::size_t end = std::min(head.offset + size, head.data.size());
    return head.data.substr(head.offset, end - head.offset);
}

}  // namespace

std::optional<std::string> BleSession::nextCentralChunk(std::size_t platformMaximum, Finished& finished) {
    if (writeInFlight) return std::nullopt;
    dropFinishedHeads(outgoing, finished);
    if (outgoing.empty()) return std::nullopt;
    std::string chunk = chunkOf(outgoing.front(), platformMaximum);
    lastChunkLength = chunk.size();
    writeInFlight = true;
    return chunk;
}

bool BleSession::centralChunkOutcome(bool confirmed, Clock::time_point now, Finished& finished) {
    writeInFlight = false;
    if (confirmed) {
        if (!outgoing.empty()) outgoing.front().offset += lastChunkLength;
        lastActivity = now;
        return false;
    }
    if (outgoing.empty()) return false;
    OutgoingMessage head = std::move(outgoing.front());
    outgoing.pop_front();
    finished.emplace_back(std::move(head.completion), false);
    if (head.offset == 0) return false;
    log().error("Write failed mid-message; terminating the fragment");
    outgoing.push_front(OutgoingMessage{std::string(1, '\n'), nullptr, 0});
    return true;
}

std::optional<std::string> BleSession::nextPeripheralChunk(std::size_t platformMaximum, Finished& finished) {
    dropFinishedHeads(outgoing, finished);
    if (outgoing.empty()) return std::nullopt;
    return chunkOf(outgoing.front(), platformMaximum);
}

void BleSession::peripheralChunkSent(std::size_t length, Clock::time_point now) {
    if (!outgoing.empty()) outgoing.front().offset += length;
    lastActivity = now;
}

void BleSession::failAll(Finished& finished) {
    std::deque<OutgoingMessage> taken;
    taken.swap(outgoing);
    writeInFlight = false;
    notifyBlocked = false;
    for (auto& message : taken) finished.emplace_back(std::move(message.completion), false);
}

void runCompletions(BleSession::Finished& finished) {
    auto taken = std::move(finished);
    finished.clear();
    for (auto& [completion, result] : taken) {
        if (completion) completion(result);
    }
}

// MARK: - Packet recovery

std::optional<DataPacket> parseBlePacket(std::string_view message, const std::string& peer) {
    if (auto packet = DataPacket::fromData(message)) return packet;
    // The start of a packet whose first key is "id", as our serializer writes every packet.
    static constexpr std::string_view marker = "{\"id";
    for (auto at = message.find(marker, 1); at != std::string_view::npos; at = message.find(marker, at + 1)) {
        if (auto packet = DataPacket::fromData(message.substr(at))) {
            log().error("Recovered a packet glued behind {} bytes of leftover fragment from {} (a chunk was lost "
                        "upstream)",
                        at, peer);
            return packet;
        }
    }
    return std::nullopt;
}

}  // namespace orbilane
