// Framing of packets on a Bluetooth LE session's byte streams: chunking, reassembly, the
// central's write pump with its resynchronisation, and recovery behind a damaged fragment.

#include "Core/Ble/BleSession.h"

#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbilane {
namespace {

using Clock = BleSession::Clock;

const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));

std::shared_ptr<BleSession> centralSession() {
    return BleSession::centralRole(BleUuid::random(), BleConstants::txCharacteristicUUID(), t0);
}

std::shared_ptr<BleSession> peripheralSession() { return BleSession::peripheralRole(BleUuid::random(), t0); }

std::string framed(const DataPacket& packet) { return packet.serialize().value(); }

DataPacket packetWithText(std::size_t length) {
    std::string text;
    // Multi-byte characters, so chunks also cut through UTF-8 sequences.
    while (text.size() < length) text += (text.size() % 7 == 0) ? "\xC3\xA9" : "x";
    return DataPacket("kdeconnect.ping", Json{{"message", text}});
}

std::vector<std::string> drain(BleSession& session) {
    std::vector<std::string> messages;
    while (auto message = session.nextMessage()) messages.push_back(*message);
    return messages;
}

TEST(BleSessionTest, ChunkLengthIsThePlatformMaximumClampedTo20Through512) {
    const std::vector<std::pair<std::size_t, std::size_t>> cases{
        {0, 20}, {19, 20}, {20, 20}, {21, 21}, {182, 182}, {512, 512}, {513, 512}, {600, 512}};
    for (const auto& [platform, expected] : cases) {
        EXPECT_EQ(BleConstants::chunkLength(platform), expected) << "platform maximum " << platform;
    }
}

// Every packet crosses intact, in order, whatever the chunk size; every chunk but the last of
// a message's tail is full; each completion runs once with true.
TEST(BleSessionTest, PacketsRoundTripThroughCentralAndPeripheralPumpsAtEveryMtu) {
    const std::vector<std::size_t> platformMaxima{0, 19, 20, 23, 100, 182, 185, 244, 509, 512, 600};
    const std::vector<DataPacket> packets{
        DataPacket("kdeconnect.ping", Json::object()),
        packetWithText(17),
        packetWithText(200),
        packetWithText(511),
        packetWithText(4000),
        packetWithText(20000),
    };
    for (const bool centralRole : {true, false}) {
        for (const std::size_t platform : platformMaxima) {
            SCOPED_TRACE(::testing::Message() << (centralRole ? "central" : "peripheral") << " maximum " << platform);
            const std::size_t size = BleConstants::chunkLength(platform);
            auto sender = centralRole ? centralSession() : peripheralSession();
            auto receiver = centralRole ? peripheralSession() : centralSession();
            std::vector<bool> results;
            std::string stream;
            for (const auto& packet : packets) {
                sender->enqueue(framed(packet), [&results](bool ok) { results.push_back(ok); });
                stream += framed(packet);
            }

            std::vector<std::string> received;
            std::size_t sent = 0;
            for (int guard = 0; guard < 100000; ++guard) {
                BleSession::Finished finished;
                auto chunk = centralRole ? sender->nextCentralChunk(platform, finished)
                                         : sender->nextPeripheralChunk(platform, finished);
                runCompletions(finished);
                if (!chunk) break;
                ASSERT_LE(chunk->size(), size);
                ASSERT_FALSE(chunk->empty());
                if (centralRole) {
                    // One write at a time until its confirmation.
                    BleSession::Finished none;
                    EXPECT_FALSE(sender->nextCentralChunk(platform, none));
                    sender->centralChunkOutcome(true, t0, finished);
                    runCompletions(finished);
                } else {
                    sender->peripheralChunkSent(chunk->size(), t0);
                }
                ASSERT_EQ(stream.compare(sent, chunk->size(), *chunk), 0) << "chunk at " << sent;
                sent += chunk->size();
                ASSERT_EQ(receiver->append(*chunk, t0), BleSession::AppendResult::appended);
                for (auto& message : drain(*receiver)) received.push_back(message);
            }
            EXPECT_EQ(sent, stream.size());
            ASSERT_EQ(received.size(), packets.size());
            for (std::size_t i = 0; i < packets.size(); ++i) {
                auto parsed = parseBlePacket(received[i], "peer");
                ASSERT_TRUE(parsed) << i;
                EXPECT_EQ(parsed->id, packets[i].id);
                EXPECT_EQ(parsed->body, packets[i].body);
            }
            EXPECT_EQ(results, std::vector<bool>(packets.size(), true));
            EXPECT_TRUE(sender->outgoing.empty());
            EXPECT_TRUE(receiver->buffer.empty());
        }
    }
}

TEST(BleSessionTest, ReassemblyCutsMessagesAtNewlinesOnly) {
    auto session = peripheralSession();
    // Two messages in one chunk, in order.
    session->append("{\"a\":1}\n{\"b\":2}\n", t0);
    EXPECT_EQ(drain(*session), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    // One message over many chunks, handed over once.
    for (const char* piece : {"{\"lo", "ng\":", "\"value", "\"}"}) {
        session->append(piece, t0);
        EXPECT_TRUE(drain(*session).empty());
    }
    session->append("\n", t0);
    EXPECT_EQ(drain(*session), (std::vector<std::string>{"{\"long\":\"value\"}"}));
    // Empty messages carry nothing; bytes behind the last newline wait.
    session->append("\n\n{\"c\":3}\n\ntail", t0);
    EXPECT_EQ(drain(*session), (std::vector<std::string>{"{\"c\":3}"}));
    EXPECT_EQ(session->buffer, "tail");
    const auto later = t0 + std::chrono::seconds(5);
    session->append("", later);
    EXPECT_EQ(session->lastActivity, later);
}

TEST(BleSessionTest, BufferAbove32768BytesIsDiscardedWholeBeforeAnyMessageIsCut) {
    testing::LogCapture logs;
    {
        // 32256 + 512 = 32768: the largest buffer that survives; its message is handed over.
        auto session = centralSession();
        session->append(std::string(32256, 'a'), t0);
        EXPECT_EQ(session->append(std::string(511, 'b') + "\n", t0), BleSession::AppendResult::appended);
        auto messages = drain(*session);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].size(), 32767u);
    }
    {
        auto session = centralSession();
        session->append(std::string(32700, 'a'), t0);
        EXPECT_EQ(session->append(std::string(100, 'b') + "\n" + std::string(411, 'c'), t0),
                  BleSession::AppendResult::overflowed);
        EXPECT_TRUE(session->buffer.empty());
        EXPECT_TRUE(drain(*session).empty());
        EXPECT_TRUE(logs.contains("network", "Discarding 33212 unterminated BLE bytes from " +
                                                 session->peerId.toString()));
        // Later bytes start afresh: the first message is the fragment after the next newline.
        session->append("rest\n{\"x\":1}\n", t0);
        EXPECT_EQ(drain(*session), (std::vector<std::string>{"rest", "{\"x\":1}"}));
    }
}

TEST(BleSessionTest, RejectedChunkDropsItsMessageAndTerminatesAPartFrame) {
    testing::LogCapture logs;
    struct Case {
        int rejectAtChunk;  // 1-based chunk of the first message
        bool loneNewline;
    };
    for (const Case c : {Case{1, false}, Case{3, true}}) {
        SCOPED_TRACE(c.rejectAtChunk);
        auto session = centralSession();
        std::vector<std::string> results;
        const std::string first(100, 'a');
        const std::string second = "second\n";
        session->enqueue(first + "\n", [&](bool ok) { results.push_back("first:" + std::to_string(ok)); });
        session->enqueue(second, [&](bool ok) { results.push_back("second:" + std::to_string(ok)); });

        std::vector<std::string> written;
        for (int chunkNumber = 1; chunkNumber < 20; ++chunkNumber) {
            BleSession::Finished finished;
            auto chunk = session->nextCentralChunk(20, finished);
            runCompletions(finished);
            if (!chunk) break;
            const bool reject = chunkNumber == c.rejectAtChunk;
            if (!reject) written.push_back(*chunk);  // what reaches the peer
            EXPECT_EQ(session->centralChunkOutcome(!reject, t0, finished), reject && c.loneNewline);
            runCompletions(finished);
        }
        std::string stream;
        for (const auto& chunk : written) stream += chunk;
        const std::string sentOfFirst((c.rejectAtChunk - 1) * 20, 'a');
        EXPECT_EQ(stream, sentOfFirst + (c.loneNewline ? "\n" : "") + second);
        EXPECT_EQ(results, (std::vector<std::string>{"first:0", "second:1"}));
        EXPECT_EQ(logs.contains("network", "Write failed mid-message; terminating the fragment"), c.loneNewline);
        logs.clear();
    }
}

TEST(BleSessionTest, ConfirmationWithAnEmptyQueueChangesNothingAndFailAllAnswersEveryMessageOnce) {
    auto session = centralSession();
    BleSession::Finished finished;
    EXPECT_FALSE(session->centralChunkOutcome(true, t0, finished));
    EXPECT_TRUE(finished.empty());

    std::vector<int> order;
    session->enqueue("one\n", [&](bool ok) { order.push_back(ok ? 10 : 1); });
    session->enqueue("two\n", [&](bool ok) { order.push_back(ok ? 20 : 2); });
    session->enqueue("three\n", nullptr);
    ASSERT_TRUE(session->nextCentralChunk(185, finished));
    session->notifyBlocked = true;
    session->failAll(finished);
    runCompletions(finished);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(session->outgoing.empty());
    EXPECT_FALSE(session->writeInFlight);
    EXPECT_FALSE(session->notifyBlocked);
}

TEST(BleSessionTest, PacketGluedBehindLeftoverBytesIsRecovered) {
    testing::LogCapture logs;
    const DataPacket packet("kdeconnect.ping", Json{{"n", 1}});
    std::string text = framed(packet);
    text.pop_back();

    auto whole = parseBlePacket(text, "PEER");
    ASSERT_TRUE(whole);
    EXPECT_FALSE(logs.contains("network", "Recovered"));

    auto recovered = parseBlePacket("a\"}" + text, "PEER");
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->id, packet.id);
    EXPECT_TRUE(logs.contains("network",
                              "Recovered a packet glued behind 3 bytes of leftover fragment from PEER (a chunk was lost "
                              "upstream)"));

    // The leftover itself holds the marker: the first later occurrence that parses wins.
    auto afterFalseStart = parseBlePacket("{\"id\":12,\"type\":\"kdeconn" + text, "PEER");
    ASSERT_TRUE(afterFalseStart);
    EXPECT_EQ(afterFalseStart->id, packet.id);

    // Only a packet whose JSON begins with "id" can be found again.
    EXPECT_FALSE(parseBlePacket("abc{\"type\":\"kdeconnect.ping\",\"id\":1,\"body\":{}}", "PEER"));
    EXPECT_FALSE(parseBlePacket("{\"id\":1,\"type\":\"kdeconnect.pi", "PEER"));
    EXPECT_FALSE(parseBlePacket("not json at all", "PEER"));
}

}  // namespace
}  // namespace orbilane
