// A Bluetooth LE session sending messages in chunks of any allowed size to a peer whose
// session reassembles them, with chunks refused or held back by the radio on the way: each
// chunk is the next piece of the message at the head, every message finishes exactly once (true
// only when all its bytes went out), a fragment cut short is ended by a lone 0x0A before the
// next message, the receiver cuts out exactly the messages of the byte stream that arrived, and
// a packet glued behind leftover bytes is recovered only from a whole packet.

#include "Core/Ble/BleSession.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <string>
#include <vector>

using namespace orbilane;

namespace {

struct Sent {
    std::string data;  // the message with its final 0x0A
    std::size_t delivered = 0;
    std::vector<bool> results;  // every completion call
};

// What the receiver must cut out of `stream` after the bytes it already took: the model of
// append() and nextMessage().
struct ReceiverModel {
    std::string partial;
    std::vector<std::string> messages;
    bool overflowed = false;

    void arrive(const std::string& chunk) {
        partial += chunk;
        overflowed = partial.size() > BleConstants::maximumBufferLength;
        if (overflowed) {
            partial.clear();
            return;
        }
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
            if (end > 0) messages.push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
        }
    }
};

void checkRecovery(const std::string& message) {
    auto recovered = parseBlePacket(message, "fuzz");
    if (auto whole = DataPacket::fromData(message)) {
        FUZZ_CHECK(recovered && recovered->id == whole->id && recovered->type == whole->type &&
                   recovered->body == whole->body);
        return;
    }
    std::optional<DataPacket> expected;
    for (auto at = message.find("{\"id", 1); at != std::string::npos && !expected; at = message.find("{\"id", at + 1)) {
        expected = DataPacket::fromData(std::string_view(message).substr(at));
    }
    FUZZ_CHECK(recovered.has_value() == expected.has_value());
    if (recovered) FUZZ_CHECK(recovered->id == expected->id && recovered->body == expected->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto now = BleSession::Clock::now();
    const auto peer = *BleUuid::fromString("6C8F1E40-0000-4000-8000-000000000001");
    const bool central = input.ConsumeBool();
    auto sender = central ? BleSession::centralRole(peer, BleConstants::txCharacteristicUUID(), now)
                          : BleSession::peripheralRole(peer, now);
    auto receiver = BleSession::peripheralRole(peer, now);

    std::deque<Sent> sent;       // by enqueue order; never shrinks
    std::deque<std::size_t> queue;  // model of the sender's queue: indexes into `sent`, or npos for a lone 0x0A
    constexpr std::size_t resync = std::string::npos;
    std::size_t resyncOffset = 0;
    ReceiverModel model;
    std::vector<std::string> received;
    BleSession::Finished finished;

    auto deliver = [&](const std::string& chunk) {
        model.arrive(chunk);
        const auto appended = receiver->append(chunk, now);
        FUZZ_CHECK((appended == BleSession::AppendResult::overflowed) == model.overflowed);
        while (auto message = receiver->nextMessage()) {
            checkRecovery(*message);
            FUZZ_CHECK(received.size() < model.messages.size() && *message == model.messages[received.size()]);
            received.push_back(std::move(*message));
        }
        FUZZ_CHECK(received.size() == model.messages.size());
        FUZZ_CHECK(receiver->buffer == model.partial);
    };
    auto finish = [&] { runCompletions(finished); };
    auto dropFinishedModel = [&] {
        // Fully sent heads finish when the next chunk is asked for.
        while (!queue.empty() && queue.front() != resync &&
               sent[queue.front()].delivered == sent[queue.front()].data.size()) {
            queue.pop_front();
        }
        if (!queue.empty() && queue.front() == resync && resyncOffset == 1) {
            queue.pop_front();
            resyncOffset = 0;
        }
    };

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
            case 1: {
                std::string body = input.ConsumeBool()
                                       ? std::string(input.ConsumeIntegralInRange<std::size_t>(0, 40000),
                                                     static_cast<char>(input.ConsumeIntegralInRange<int>('a', 'z')))
                                       : input.ConsumeRandomLengthString(700);
                std::erase(body, '\n');
                const std::size_t index = sent.size();
                sent.push_back({body + "\n", 0, {}});
                queue.push_back(index);
                sender->enqueue(sent.back().data, [&sent, index](bool ok) { sent[index].results.push_back(ok); });
                break;
            }
            default: {
                const auto maximum = input.ConsumeIntegralInRange<std::size_t>(0, 700);
                const auto length = BleConstants::chunkLength(maximum);
                FUZZ_CHECK(length >= BleConstants::minimumChunkLength && length <= BleConstants::maximumChunkLength);
                auto chunk = central ? sender->nextCentralChunk(maximum, finished)
                                     : sender->nextPeripheralChunk(maximum, finished);
                dropFinishedModel();
                finish();
                if (queue.empty()) {
                    FUZZ_CHECK(!chunk);
                    break;
                }
                FUZZ_CHECK(chunk.has_value());
                // The next piece of the head, as long as the platform allows.
                const std::string& head = queue.front() == resync ? std::string(1, '\n') : sent[queue.front()].data;
                const std::size_t offset = queue.front() == resync ? resyncOffset : sent[queue.front()].delivered;
                FUZZ_CHECK(*chunk == head.substr(offset, length));
                const bool accepted = input.ConsumeBool();
                if (central) {
                    const bool resynchronised = sender->centralChunkOutcome(accepted, now, finished);
                    if (accepted) {
                        deliver(*chunk);
                        (queue.front() == resync ? resyncOffset : sent[queue.front()].delivered) += chunk->size();
                        FUZZ_CHECK(!resynchronised);
                    } else {
                        // The head is dropped; one cut short is ended by a lone 0x0A first.
                        const bool cutShort = offset > 0;
                        FUZZ_CHECK(resynchronised == cutShort);
                        queue.pop_front();
                        resyncOffset = 0;
                        if (cutShort) queue.push_front(resync);
                    }
                } else if (accepted) {  // a peripheral's refused notification is simply retried
                    sender->peripheralChunkSent(chunk->size(), now);
                    deliver(*chunk);
                    (queue.front() == resync ? resyncOffset : sent[queue.front()].delivered) += chunk->size();
                }
                finish();
                break;
            }
        }
    }
    // Whatever is queued fails now; every message has finished exactly once.
    (void)(central ? sender->nextCentralChunk(20, finished) : sender->nextPeripheralChunk(20, finished));
    sender->failAll(finished);
    runCompletions(finished);
    for (const auto& message : sent) {
        FUZZ_CHECK(message.results.size() == 1);
        FUZZ_CHECK(message.results[0] == (message.delivered == message.data.size()));
    }
    return 0;
}
