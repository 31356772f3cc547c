#pragma once
// The per-peer state of one GATT connection of the Bluetooth LE transport, and the framing of
// packets on its two byte streams.
//
// Framing: each direction is a plain byte stream of messages back to back; a message is one
// serialized packet (compact JSON and a final 0x0A). The stream is cut into chunks of the
// platform's size, clamped to 20..512 bytes, regardless of message boundaries. There is no
// header, length or checksum: 0x0A alone ends a message, and an empty message carries nothing.
// A message damaged by a lost chunk is dropped, or the packet glued behind the leftover bytes
// is recovered (parsePacket).
//
// A session belongs to the transport's serial queue; nothing here is locked.

#include "Core/Packets/DataPacket.h"
#include "Platform/Bluetooth/BleQueue.h"
#include "Platform/Bluetooth/BleUuid.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbilane {

class BleConnection;

struct BleConstants {
    static const BleUuid& serviceUUID();
    // Bytes from the central to the peripheral (write, write without response).
    static const BleUuid& txCharacteristicUUID();
    // Bytes from the peripheral to the central (notify).
    static const BleUuid& rxCharacteristicUUID();

    static constexpr std::size_t minimumChunkLength = 20;
    static constexpr std::size_t maximumChunkLength = 512;
    // Unterminated bytes a session keeps at most.
    static constexpr std::size_t maximumBufferLength = 32768;

    // The chunk length for a platform maximum.
    static std::size_t chunkLength(std::size_t platformMaximum);
};

// One queued message: the whole framed packet and how much of it went out.
struct OutgoingMessage {
    std::string data;
    // Called once: true when all bytes went out, false when the message was dropped.
    std::function<void(bool)> completion;
    std::size_t offset = 0;
};

class BleSession {
public:
    enum class Role { central, peripheral };
    using Clock = BleQueue::Clock;
    // Completions of finished messages, to be called by the owner once the session's state
    // is consistent again, in this order.
    using Finished = std::vector<std::pair<std::function<void(bool)>, bool>>;

    // This host is the GATT client; the peer is the peripheral that has `txCharacteristic`.
    static std::shared_ptr<BleSession> centralRole(const BleUuid& peripheral, const BleUuid& txCharacteristic,
                                                   Clock::time_point now);
    // This host is the GATT server; the peer is a subscribed or writing central.
    static std::shared_ptr<BleSession> peripheralRole(const BleUuid& central, Clock::time_point now);

    BleSession(Role role, const BleUuid& peerId, Clock::time_point now);

    const Role role;
    // The radio's name of the peer; the session's key in its table.
    const BleUuid peerId;
    std::optional<BleUuid> peripheral;
    std::optional<BleUuid> txCharacteristic;
    std::optional<BleUuid> central;
    // Received bytes not yet ended by 0x0A.
    std::string buffer;
    // Set once the peer's identity was accepted.
    std::optional<std::string> peerDeviceId;
    // The link made from the identity this session carried.
    std::shared_ptr<BleConnection> link;
    // Every message is dropped (the peer is this host itself).
    bool ignored = false;
    Clock::time_point lastActivity;
    std::vector<DataPacket> packetsAwaitingLink;
    bool identityCycleActive = false;
    int identityAttempt = 0;
    std::deque<OutgoingMessage> outgoing;
    // Central role: a chunk write awaits its confirmation.
    bool writeInFlight = false;
    std::size_t lastChunkLength = 0;
    // Peripheral role: the platform refused a notification; wait for its ready callback.
    bool notifyBlocked = false;

    // ---- Receiving

    enum class AppendResult { appended, overflowed };
    // Appends bytes to the buffer. Over maximumBufferLength the whole buffer is discarded
    // (before any message is cut out).
    AppendResult append(std::string_view bytes, Clock::time_point now);
    // Cuts the next non-empty message (without its 0x0A) out of the buffer; none when the
    // buffer holds no complete message.
    std::optional<std::string> nextMessage();

    // ---- Sending

    void enqueue(std::string data, std::function<void(bool)> completion);
    // Central role: removes finished messages, then returns the next chunk of the head and
    // marks it in flight; none while a write is in flight or nothing is queued.
    std::optional<std::string> nextCentralChunk(std::size_t platformMaximum, Finished& finished);
    // Central role: the outcome of the chunk in flight. A rejected chunk drops its message;
    // when that message was partly sent, a lone 0x0A goes first so the peer's framing
    // resynchronises. Returns true when that byte was queued.
    bool centralChunkOutcome(bool confirmed, Clock::time_point now, Finished& finished);
    // Peripheral role: removes finished messages, then returns the next chunk of the head
    // without advancing; none when nothing is queued.
    std::optional<std::string> nextPeripheralChunk(std::size_t platformMaximum, Finished& finished);
    // Peripheral role: the platform took the chunk.
    void peripheralChunkSent(std::size_t length, Clock::time_point now);
    // Drops the whole queue: every message finishes with false.
    void failAll(Finished& finished);

private:
    std::size_t scanned_ = 0;  // buffer bytes already searched for 0x0A
};

// Calls every completion, in order.
void runCompletions(BleSession::Finished& finished);

// One message (without its 0x0A) as a packet. A message that does not parse whole may still
// carry a complete packet behind leftover bytes of a damaged one: the packet is recovered from
// the first later {"id marker that parses. `peer` names the sender in the log.
std::optional<DataPacket> parseBlePacket(std::string_view message, const std::string& peer);

}  // namespace orbilane
