#include "Core/Network/KDEConnectPacketDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using namespace std::string_literals;
using Status = KDEConnectPacketDecoder::Status;

struct Recorder {
    std::vector<std::string> frames;
    KDEConnectPacketDecoder::LineHandler handler() {
        return [this](std::string_view line) { frames.emplace_back(line); };
    }
};

TEST(KDEConnectPacketDecoderTest, FramesTable) {
    struct Case {
        const char* name;
        std::vector<std::string> feeds;
        std::vector<std::string> frames;  // after the end of the stream
    };
    const Case cases[] = {
        {"two lines", {"a\nb\n"}, {"a", "b"}},
        {"lone line feed", {"\n"}, {""}},
        {"partial line at the end", {"abc"}, {}},
        {"carriage return stays", {"x\r\n"}, {"x\r"}},
        {"empty lines", {"\n\n"}, {"", ""}},
        {"line split across feeds", {"ab", "c\nde", "f", "\n"}, {"abc", "def"}},
        {"complete lines before a partial end", {"a\nb"}, {"a"}},
        {"line feed arrives alone", {"abc", "\n"}, {"abc"}},
        {"empty feeds", {"", "a", "", "\n", ""}, {"a"}},
        {"bytes are opaque", {"a\0b\n"s, "\xFF\n"}, {"a\0b"s, "\xFF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        KDEConnectPacketDecoder decoder(recorder.handler());
        for (const auto& bytes : c.feeds) EXPECT_EQ(decoder.feed(bytes), Status::ok);
        decoder.finish();
        EXPECT_EQ(recorder.frames, c.frames);
        EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    }
}

// Random line lengths (long ones too) and random chunk sizes, checked against a plain split:
// catches offset mistakes in the resumed search and the buffer compaction.
TEST(KDEConnectPacketDecoderTest, AnyChunkingGivesTheSameFrames) {
    std::mt19937 random(20240611);
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        const std::size_t length = i % 50 == 0 ? 70000 : random() % 300;
        std::string line(length, static_cast<char>('a' + i % 26));
        if (length > 0) line[length / 2] = '\r';
        stream += line + "\n";
        expected.push_back(line);
    }
    stream += "trailing partial line";

    for (std::size_t maxChunk : {1u, 7u, 1000u, 100000u}) {
        SCOPED_TRACE(maxChunk);
        Recorder recorder;
        KDEConnectPacketDecoder decoder(recorder.handler());
        std::size_t offset = 0;
        while (offset < stream.size()) {
            const std::size_t chunk = 1 + random() % maxChunk;
            ASSERT_EQ(decoder.feed(std::string_view(stream).substr(offset, chunk)), Status::ok);
            offset += chunk;
        }
        EXPECT_EQ(decoder.bufferedByteCount(), std::string_view("trailing partial line").size());
        decoder.finish();
        EXPECT_EQ(recorder.frames, expected);
    }
}

TEST(KDEConnectPacketDecoderTest, MaximumLineLength) {
    struct Case {
        const char* name;
        std::vector<std::string> feeds;
        std::vector<std::string> frames;
        Status last;  // status of the last feed
    };
    const Case cases[] = {
        {"line at the maximum", {"abcd\n"}, {"abcd"}, Status::ok},
        {"partial line at the maximum", {"ab", "cd"}, {}, Status::ok},
        {"partial line at the maximum completed later", {"ab", "cd", "\n"}, {"abcd"}, Status::ok},
        {"partial line over the maximum", {"abcde"}, {}, Status::lineTooLong},
        {"partial line grows over the maximum", {"abc", "de"}, {}, Status::lineTooLong},
        {"complete line over the maximum", {"abcde\n"}, {}, Status::lineTooLong},
        {"lines before the long one pass", {"ab\ncd\nabcdef"}, {"ab", "cd"}, Status::lineTooLong},
        {"nothing passes after an overflow", {"abcdefg", "\nab\n"}, {}, Status::lineTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        KDEConnectPacketDecoder decoder(recorder.handler(), 4);
        Status status = Status::ok;
        for (const auto& bytes : c.feeds) status = decoder.feed(bytes);
        EXPECT_EQ(status, c.last);
        EXPECT_EQ(decoder.overflowed(), c.last == Status::lineTooLong);
        if (decoder.overflowed()) {
            EXPECT_EQ(decoder.bufferedByteCount(), 0u);
        }
        decoder.finish();
        EXPECT_EQ(recorder.frames, c.frames);
    }
}

TEST(KDEConnectPacketDecoderTest, MaximumCanChangeMidStream) {
    Recorder recorder;
    KDEConnectPacketDecoder decoder(recorder.handler(), 4);
    EXPECT_EQ(decoder.feed("ab\ncd"), Status::ok);
    decoder.setMaxLineLength(8);
    EXPECT_EQ(decoder.feed("efgh\n"), Status::ok);
    decoder.setMaxLineLength(std::nullopt);
    EXPECT_EQ(decoder.feed(std::string(100000, 'x') + "\n"), Status::ok);
    decoder.setMaxLineLength(2);
    EXPECT_EQ(decoder.feed("ab"), Status::ok);
    // The partial line already held counts against the lowered maximum.
    EXPECT_EQ(decoder.feed("c"), Status::lineTooLong);
    EXPECT_EQ(recorder.frames, (std::vector<std::string>{"ab", "cdefgh", std::string(100000, 'x')}));
}

// A long line arrives in records of some KiB; the buffer grows with it, by doubling, but never
// to twice the longest line allowed, and gives the room back once the line is handled.
TEST(KDEConnectPacketDecoderTest, BufferGrowsToTheLineNotBeyondTheBound) {
    constexpr std::size_t bound = 1'500'000;
    constexpr std::size_t chunk = 16 * 1024;
    for (const std::size_t length : {std::size_t{200'000}, bound - 1000, bound}) {
        SCOPED_TRACE(length);
        std::size_t capacityAtLine = 0;
        std::size_t lineLength = 0;
        KDEConnectPacketDecoder decoder(
            [&](std::string_view line) {
                lineLength = line.size();
                capacityAtLine = decoder.bufferCapacity();
            },
            bound);
        // The line's end and the start of the next one share the last record.
        std::string stream(length, 'x');
        stream += "\nnext";
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            ASSERT_EQ(decoder.feed(std::string_view(stream).substr(offset, chunk)), Status::ok);
        }
        EXPECT_EQ(lineLength, length);
        EXPECT_LE(capacityAtLine,
                  std::min(2 * (length + chunk), bound + 1 + KDEConnectPacketDecoder::kRoomPastLongestLine));
        EXPECT_LE(decoder.bufferCapacity(), 64u * 1024);
        EXPECT_EQ(decoder.bufferedByteCount(), 4u);
    }

    // A line past the bound ends the stream as soon as a record takes it there, before the
    // buffer grows for that record.
    std::size_t capacityAtEnd = 0;
    KDEConnectPacketDecoder decoder([](std::string_view) {}, bound);
    Status status = Status::ok;
    while (status == Status::ok) {
        capacityAtEnd = decoder.bufferCapacity();
        status = decoder.feed(std::string(chunk, 'x'));
    }
    EXPECT_EQ(status, Status::lineTooLong);
    EXPECT_LE(capacityAtEnd, bound + 1 + KDEConnectPacketDecoder::kRoomPastLongestLine);
    EXPECT_EQ(decoder.bufferCapacity(), 0u);
}

TEST(KDEConnectPacketDecoderTest, HandlerCanTakeOverTheRestOfTheStream) {
    std::vector<std::string> frames;
    std::string handedOver;
    KDEConnectPacketDecoder* self = nullptr;
    KDEConnectPacketDecoder decoder([&](std::string_view line) {
        frames.emplace_back(line);
        if (line == "identity") handedOver = self->takeUnconsumedBytes();
    });
    self = &decoder;

    EXPECT_EQ(decoder.feed("prefix\nident"), Status::ok);
    EXPECT_EQ(decoder.feed("ity\n\x16\x03\x01 tls\nmore"), Status::ok);
    EXPECT_EQ(frames, (std::vector<std::string>{"prefix", "identity"}));
    EXPECT_EQ(handedOver, "\x16\x03\x01 tls\nmore");
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
}

}  // namespace
}  // namespace orbilane
