#include "DisplayTestSupport.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/StreamFrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace orbilane {
namespace {

std::vector<std::uint8_t> countingBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

TEST(DisplayPacketTest, FragmentSizes) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> payloads;
    };
    const std::vector<Case> cases = {
        {0, {0}}, {1, {1}}, {1200, {1200}}, {1201, {1200, 1}}, {2400, {1200, 1200}}, {3000, {1200, 1200, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto unit = countingBytes(c.size);
        const auto datagrams = DisplayPacket::fragments(7, unit, false);
        ASSERT_EQ(datagrams.size(), c.payloads.size());
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            EXPECT_EQ(datagrams[i].size(), 16 + c.payloads[i]);
            const auto header = DisplayPacket::parseHeader(datagrams[i]);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->fragmentIndex, i);
            EXPECT_EQ(header->fragmentCount, c.payloads.size());
            joined.insert(joined.end(), datagrams[i].begin() + 16, datagrams[i].end());
        }
        EXPECT_EQ(joined, unit);
    }
}

TEST(DisplayPacketTest, HeaderBytesAreBigEndianAndFlagsMarkEveryFragment) {
    const auto unit = countingBytes(2500);
    const auto key = DisplayPacket::fragments(0x01020304, unit, true);
    ASSERT_EQ(key.size(), 3u);
    const std::vector<std::uint8_t> expected = {'O', 'D', 'S', 'P', 1, 2, 3, 4, 0, 2, 0, 3, 1, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(key[2].begin(), key[2].begin() + 16), expected);
    for (const auto& d : key) EXPECT_EQ(d[12], 1);
    for (const auto& d : DisplayPacket::fragments(1, unit, false)) EXPECT_EQ(d[12], 0);
}

TEST(DisplayPacketTest, UnitTooLargeForTheFormatGivesNoDatagrams) {
    std::vector<std::uint8_t> unit(DisplayPacket::maxAccessUnitSize + 1);
    EXPECT_TRUE(DisplayPacket::fragments(1, unit, false).empty());
    unit.pop_back();
    EXPECT_EQ(DisplayPacket::fragments(1, unit, false).size(), 65535u);
}

TEST(DisplayPacketTest, ReaderRefusesMalformedDatagrams) {
    auto good = DisplayPacket::fragments(5, countingBytes(10), false)[0];
    EXPECT_TRUE(DisplayPacket::parseHeader(good));
    const auto refused = testing::refusedDatagrams(good);
    EXPECT_FALSE(DisplayPacket::hasMagic(refused.tooShort));
    EXPECT_FALSE(DisplayPacket::hasMagic(refused.otherMagic));
    EXPECT_TRUE(DisplayPacket::hasMagic(refused.countZero));
    EXPECT_FALSE(DisplayPacket::parseHeader(refused.countZero));
    EXPECT_FALSE(DisplayPacket::parseHeader(refused.indexAtCount));
    auto reservedSet = good;
    reservedSet[13] = 0xFF;
    EXPECT_TRUE(DisplayPacket::parseHeader(reservedSet));
}

TEST(DisplayPacketTest, StreamFrameLayout) {
    const auto unit = countingBytes(100);
    const auto frame = StreamFrame::encode(unit, true);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 112u);
    const std::vector<std::uint8_t> header = {'O', 'D', 'S', 'U', 0, 0, 0, 0x64, 1, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->begin() + 12), header);
    EXPECT_TRUE(std::equal(unit.begin(), unit.end(), frame->begin() + 12));
    EXPECT_EQ((*StreamFrame::encode(unit, false))[8], 0);
    EXPECT_FALSE(StreamFrame::encode({}, false));
}

TEST(DisplayPacketTest, StreamHeaderLengthLimits) {
    struct Case {
        std::array<std::uint8_t, 12> bytes;
        bool accepted;
        StreamFrame::HeaderError error;
    };
    const std::vector<Case> cases = {
        {{'O', 'D', 'S', 'U', 0x02, 0, 0, 0, 1, 9, 9, 9}, true, {}},
        {{'O', 'D', 'S', 'U', 0x02, 0, 0, 1, 0, 0, 0, 0}, false, StreamFrame::HeaderError::badLength},
        {{'O', 'D', 'S', 'U', 0, 0, 0, 0, 0, 0, 0, 0}, false, StreamFrame::HeaderError::badLength},
        {{'O', 'D', 'S', 'P', 0, 0, 0, 1, 0, 0, 0, 0}, false, StreamFrame::HeaderError::badMagic},
    };
    for (const auto& c : cases) {
        const auto result = StreamFrame::parseHeader(c.bytes);
        EXPECT_EQ(result.header.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(result.header->length, 0x2000000u);
            EXPECT_TRUE(result.header->keyframe);
        } else {
            EXPECT_EQ(result.error, c.error);
        }
    }
}

// A stream served in pieces of the given sizes, round robin.
struct PiecewiseStream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> pieces;
    std::size_t offset = 0;
    std::size_t turn = 0;

    StreamFrameReader::ReadFn reader() {
        return [this](std::uint8_t* buffer, std::size_t size) -> std::ptrdiff_t {
            if (offset == bytes.size()) return 0;
            const std::size_t piece = pieces[turn++ % pieces.size()];
            const std::size_t n = std::min({size, piece, bytes.size() - offset});
            std::copy_n(bytes.begin() + offset, n, buffer);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        };
    }
};

TEST(StreamFrameReaderTest, FramesSplitAcrossTinyReadsComeOutWhole) {
    PiecewiseStream stream;
    const auto a = countingBytes(3000);
    const auto b = countingBytes(5);
    for (const auto& [unit, key] : {std::pair{a, true}, std::pair{b, false}}) {
        const auto frame = *StreamFrame::encode(unit, key);
        stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
    }
    stream.pieces = {1, 3, 2, 7};
    std::vector<std::pair<AccessUnit, bool>> got;
    const auto end = StreamFrameReader::run(stream.reader(), [&](AccessUnit&& unit, bool key) {
        got.emplace_back(std::move(unit), key);
        return true;
    }, 64);
    EXPECT_EQ(end, StreamFrameReader::End::closed);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, a);
    EXPECT_TRUE(got[0].second);
    EXPECT_EQ(got[1].first, b);
    EXPECT_FALSE(got[1].second);
}

TEST(StreamFrameReaderTest, HowTheStreamEnds) {
    const auto frame = *StreamFrame::encode(countingBytes(50), false);
    auto badMagic = frame;
    badMagic[3] = 'P';
    auto zeroLength = frame;
    zeroLength[7] = 0;
    auto tooLong = frame;
    tooLong[4] = 0x02;
    tooLong[7] = 1;
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        StreamFrameReader::End end;
        std::size_t frames;
    };
    std::vector<Case> cases = {
        {"bad magic", badMagic, StreamFrameReader::End::framingLost, 0},
        {"zero length", zeroLength, StreamFrameReader::End::badLength, 0},
        {"too long", tooLong, StreamFrameReader::End::badLength, 0},
        {"cut header", std::vector<std::uint8_t>(frame.begin(), frame.begin() + 7), StreamFrameReader::End::closed, 0},
        {"cut body", std::vector<std::uint8_t>(frame.begin(), frame.end() - 1), StreamFrameReader::End::closed, 0},
    };
    // A good frame first, then the fault: the good one is delivered.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PiecewiseStream stream;
        stream.bytes = frame;
        stream.bytes.insert(stream.bytes.end(), c.bytes.begin(), c.bytes.end());
        stream.pieces = {4096};
        std::size_t frames = 0;
        const auto end = StreamFrameReader::run(stream.reader(), [&](AccessUnit&&, bool) {
            ++frames;
            return true;
        });
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(frames, 1u);
    }
}

TEST(StreamFrameReaderTest, LargestFrameIsAccepted) {
    PiecewiseStream stream;
    stream.bytes = *StreamFrame::encode(std::vector<std::uint8_t>(StreamFrame::maxLength, 0x5A), true);
    stream.pieces = {1 << 20};
    std::size_t length = 0;
    StreamFrameReader::run(stream.reader(), [&](AccessUnit&& unit, bool) {
        length = unit.size();
        return false;
    });
    EXPECT_EQ(length, StreamFrame::maxLength);
}

}  // namespace
}  // namespace orbilane
