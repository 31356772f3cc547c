#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/FrameReassembler.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using Outcome = FrameReassembler::Outcome;

std::vector<std::uint8_t> reassemblyBytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    return bytes;
}

struct ReassemblyFixture {
    std::vector<std::pair<AccessUnit, bool>> units;
    int keyframeRequests = 0;
    FrameReassembler::Clock::time_point now{std::chrono::hours(1)};
    FrameReassembler reassembler;

    explicit ReassemblyFixture(FrameReassembler::Limits limits = FrameReassembler::Limits{})
        : reassembler({[this](AccessUnit&& unit, bool key) { units.emplace_back(std::move(unit), key); },
                       [this] { ++keyframeRequests; }},
                      limits) {}

    Outcome feed(const DisplayPacket::Datagram& datagram) { return reassembler.handle(datagram, now); }
    void atMs(int ms) { now = FrameReassembler::Clock::time_point(std::chrono::hours(1)) + std::chrono::milliseconds(ms); }
};

TEST(FrameReassemblerTest, FragmentsInAnyOrderMakeTheUnit) {
    ReassemblyFixture f;
    const auto unit = reassemblyBytes(3000, 1);
    const auto datagrams = DisplayPacket::fragments(4, unit, false);
    EXPECT_EQ(f.feed(datagrams[2]), Outcome::stored);
    EXPECT_EQ(f.feed(datagrams[0]), Outcome::stored);
    EXPECT_EQ(f.feed(datagrams[1]), Outcome::completed);
    ASSERT_EQ(f.units.size(), 1u);
    EXPECT_EQ(f.units[0].first, unit);
    EXPECT_FALSE(f.units[0].second);
}

TEST(FrameReassemblerTest, DoubledKeyframeIsDeliveredOnceAndItsCopyFillsGaps) {
    ReassemblyFixture f;
    const auto unit = reassemblyBytes(8000, 2);
    const auto datagrams = DisplayPacket::fragments(9, unit, true);
    ASSERT_EQ(datagrams.size(), 7u);
    // First copy without fragment 5, then the whole second copy.
    for (std::size_t i = 0; i < datagrams.size(); ++i)
        if (i != 5) f.feed(datagrams[i]);
    EXPECT_TRUE(f.units.empty());
    for (const auto& d : datagrams) f.feed(d);
    ASSERT_EQ(f.units.size(), 1u);
    EXPECT_EQ(f.units[0].first, unit);
    EXPECT_TRUE(f.units[0].second);
    EXPECT_EQ(f.keyframeRequests, 0);
}

TEST(FrameReassemblerTest, LateDatagramOfADeliveredFrameLeavesTheFrameInAssembly) {
    ReassemblyFixture f;
    const auto key = DisplayPacket::fragments(10, reassemblyBytes(2500, 3), true);
    const auto next = DisplayPacket::fragments(11, reassemblyBytes(2500, 4), false);
    for (const auto& d : key) f.feed(d);
    f.feed(next[0]);
    // A keyframe's repeat arriving late, and an old straggler.
    EXPECT_EQ(f.feed(key[1]), Outcome::stale);
    EXPECT_EQ(f.feed(DisplayPacket::fragments(7, reassemblyBytes(10, 0), false)[0]), Outcome::stale);
    f.feed(next[1]);
    f.feed(next[2]);
    ASSERT_EQ(f.units.size(), 2u);
    EXPECT_EQ(f.keyframeRequests, 0);
}

TEST(FrameReassemblerTest, OlderFrameNeverDeliveredRestartsAssembly) {
    ReassemblyFixture f;
    const auto a = DisplayPacket::fragments(20, reassemblyBytes(2500, 5), false);
    const auto b = DisplayPacket::fragments(21, reassemblyBytes(2500, 6), false);
    f.feed(a[0]);
    f.feed(b[0]);  // 20 is lost: a keyframe request
    EXPECT_EQ(f.keyframeRequests, 1);
    EXPECT_EQ(f.feed(a[1]), Outcome::stored);  // back to 20, abandoning 21
    EXPECT_EQ(f.reassembler.framesLost(), 2u);
}

TEST(FrameReassemblerTest, FramesMissingFromTheNumberingAskForAKeyframe) {
    ReassemblyFixture f;
    const auto deliver = [&](std::uint32_t index, bool key) {
        for (const auto& d : DisplayPacket::fragments(index, reassemblyBytes(100, 1), key)) f.feed(d);
    };
    deliver(1, true);
    deliver(2, false);
    EXPECT_EQ(f.keyframeRequests, 0);
    deliver(4, false);  // 3 never came: 4 refers to it
    EXPECT_EQ(f.keyframeRequests, 1);
    EXPECT_EQ(f.reassembler.framesLost(), 1u);
    f.atMs(5000);
    deliver(9, true);  // a keyframe after a gap needs nothing
    EXPECT_EQ(f.keyframeRequests, 1);
    EXPECT_EQ(f.units.size(), 4u);
}

TEST(FrameReassemblerTest, SenderStartingOverIsFollowed) {
    ReassemblyFixture f;
    for (const auto& d : DisplayPacket::fragments(5000, reassemblyBytes(10, 7), true)) f.feed(d);
    for (const auto& d : DisplayPacket::fragments(0, reassemblyBytes(10, 8), true)) f.feed(d);
    EXPECT_EQ(f.units.size(), 2u);
}

TEST(FrameReassemblerTest, KeyframeRequestsBackOff) {
    ReassemblyFixture f;
    // Every frame loses its second fragment; a new frame index every 50 ms.
    std::vector<int> requestTimes;
    std::uint32_t index = 0;
    for (int ms = 0; ms < 8000; ms += 50) {
        f.atMs(ms);
        const int before = f.keyframeRequests;
        f.feed(DisplayPacket::fragments(index++, reassemblyBytes(2000, 1), false)[0]);
        if (f.keyframeRequests > before) requestTimes.push_back(ms);
    }
    // The first loss shows when frame 1 starts, at 50 ms; then 0.25, 0.5, 1, 2, 2, 2 s later.
    EXPECT_EQ(requestTimes, (std::vector<int>{50, 300, 800, 1800, 3800, 5800, 7800}));

    // A complete frame resets the back-off, but the request already scheduled still waits.
    f.atMs(8000);
    for (const auto& d : DisplayPacket::fragments(index++, reassemblyBytes(100, 2), false)) f.feed(d);
    EXPECT_DOUBLE_EQ(f.reassembler.keyframeBackoff().count(), 0.25);
    f.atMs(8100);
    f.feed(DisplayPacket::fragments(index++, reassemblyBytes(2000, 1), false)[0]);
    f.feed(DisplayPacket::fragments(index++, reassemblyBytes(2000, 1), false)[0]);
    EXPECT_EQ(f.keyframeRequests, 7);
    f.atMs(9800);
    f.feed(DisplayPacket::fragments(index++, reassemblyBytes(2000, 1), false)[0]);
    EXPECT_EQ(f.keyframeRequests, 8);
}

TEST(FrameReassemblerTest, FirstDatagramsAndMalformedOnes) {
    ReassemblyFixture f;
    // The initial frame index has no slots.
    EXPECT_EQ(f.feed(DisplayPacket::fragments(UINT32_MAX, reassemblyBytes(10, 1), false)[0]), Outcome::malformed);
    auto shortOne = DisplayPacket::fragments(1, reassemblyBytes(10, 1), false)[0];
    shortOne.resize(15);
    EXPECT_EQ(f.feed(shortOne), Outcome::notOurs);
    auto countZero = DisplayPacket::fragments(1, reassemblyBytes(10, 1), false)[0];
    countZero[11] = 0;
    EXPECT_EQ(f.feed(countZero), Outcome::malformed);
    // Frame 2 announces two fragments; a later datagram claiming five has no slot 4.
    auto two = DisplayPacket::fragments(2, reassemblyBytes(2000, 1), false);
    f.feed(two[0]);
    auto beyond = two[1];
    beyond[9] = 4;
    beyond[11] = 5;
    EXPECT_EQ(f.feed(beyond), Outcome::malformed);
    EXPECT_EQ(f.feed(two[0]), Outcome::duplicate);
    EXPECT_EQ(f.keyframeRequests, 0);
}

TEST(FrameReassemblerTest, FrameOverTheCapIsDroppedAndAsksForAKeyframe) {
    FrameReassembler::Limits limits;
    limits.maxFrameBytes = 5000;
    ReassemblyFixture f(limits);
    const auto big = DisplayPacket::fragments(1, reassemblyBytes(6000, 1), true);
    Outcome last = Outcome::stored;
    for (const auto& d : big) last = f.feed(d);
    EXPECT_EQ(last, Outcome::oversized);
    EXPECT_TRUE(f.units.empty());
    EXPECT_EQ(f.keyframeRequests, 1);
    EXPECT_LE(f.reassembler.bytesHeld(), limits.maxFrameBytes);
    // The next frame goes through, and the dropped one is not counted twice.
    for (const auto& d : DisplayPacket::fragments(2, reassemblyBytes(1000, 1), false)) f.feed(d);
    EXPECT_EQ(f.units.size(), 1u);
    EXPECT_EQ(f.reassembler.framesLost(), 1u);
}

// A frame is bounded by the picture the viewer asked for: its raw I420 size, but a few MiB at
// least and never more than a 4K picture's. A 4K keyframe near that size still arrives, and the
// room it took does not stay once it is delivered.
TEST(FrameReassemblerTest, TheBoundFollowsTheNegotiatedPictureAndItsRoomGoesBack) {
    struct Case {
        int width, height;
        std::size_t bound;
    };
    const Case cases[] = {
        {1920, 1080, FrameReassembler::kMinFrameBytes},
        {2560, 1440, 2560u * 1440u * 3 / 2},
        {3840, 2160, 3840u * 2160u * 3 / 2},
        {8192, 4320, FrameReassembler::kMaxFrameBytesAnyPicture},
        {0, 0, FrameReassembler::kMaxFrameBytesAnyPicture},
        {-5, 1080, FrameReassembler::kMaxFrameBytesAnyPicture},
        {100000, 100000, FrameReassembler::kMaxFrameBytesAnyPicture},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameReassembler::maxFrameBytesFor(c.width, c.height), c.bound) << c.width << "x" << c.height;
    }
    EXPECT_GE(FrameReassembler::kMinFrameBytes, 4u << 20);
    EXPECT_LE(FrameReassembler::kMaxFrameBytesAnyPicture, 16u << 20);

    ReassemblyFixture f;
    f.reassembler.setMaxFrameBytes(FrameReassembler::maxFrameBytesFor(1920, 1080));
    // Garbage the size the old bound let through is dropped at the new one, early.
    std::size_t reservedPeak = 0;
    Outcome last = Outcome::stored;
    for (const auto& d : DisplayPacket::fragments(1, reassemblyBytes(8u << 20, 3), true)) {
        last = f.feed(d);
        reservedPeak = std::max(reservedPeak, f.reassembler.bytesReserved());
        if (last == Outcome::oversized) break;
    }
    EXPECT_EQ(last, Outcome::oversized);
    EXPECT_LE(reservedPeak, FrameReassembler::kMinFrameBytes);
    EXPECT_EQ(f.reassembler.bytesReserved(), 0u);

    // A 4K keyframe just under its bound arrives whole; the arena never grew past the bound and
    // holds nothing once the frame is delivered.
    const std::size_t bound = FrameReassembler::maxFrameBytesFor(3840, 2160);
    f.reassembler.setMaxFrameBytes(bound);
    const auto keyframe = reassemblyBytes(bound - 4096, 7);
    reservedPeak = 0;
    for (const auto& d : DisplayPacket::fragments(2, keyframe, true)) {
        f.feed(d);
        reservedPeak = std::max(reservedPeak, f.reassembler.bytesReserved());
    }
    ASSERT_EQ(f.units.size(), 1u);
    EXPECT_EQ(f.units[0].first, keyframe);
    EXPECT_LE(reservedPeak, bound);
    EXPECT_EQ(f.reassembler.bytesReserved(), 0u);

    // Fragments out of order are put in order, and the room goes back too.
    auto fragments = DisplayPacket::fragments(3, reassemblyBytes(2u << 20, 9), false);
    std::swap(fragments.front(), fragments.back());
    for (const auto& d : fragments) f.feed(d);
    ASSERT_EQ(f.units.size(), 2u);
    EXPECT_EQ(f.units[1].first, reassemblyBytes(2u << 20, 9));
    EXPECT_LE(f.reassembler.bytesReserved(), 1u << 20);
}

// A sender that stops in the middle of a frame does not leave the frame's bytes held: once
// it has been quiet a while the frame is given up, and a frame still arriving is not.
TEST(FrameReassemblerTest, AFrameLeftInTheMiddleIsGivenUpAndItsBytesGo) {
    ReassemblyFixture f;
    auto fragments = DisplayPacket::fragments(1, reassemblyBytes(3u << 20, 5), true);
    fragments.pop_back();
    for (const auto& d : fragments) f.feed(d);
    EXPECT_GE(f.reassembler.bytesReserved(), 2u << 20);
    f.reassembler.expire(f.now + FrameReassembler::kIdleFrameTimeout / 2);
    EXPECT_GE(f.reassembler.bytesReserved(), 2u << 20);
    EXPECT_EQ(f.reassembler.framesLost(), 0u);
    f.reassembler.expire(f.now + FrameReassembler::kIdleFrameTimeout);
    EXPECT_EQ(f.reassembler.bytesReserved(), 0u);
    EXPECT_FALSE(f.reassembler.holdsFrame());
    EXPECT_EQ(f.reassembler.framesLost(), 1u);
    // The stream goes on with the next keyframe.
    f.atMs(2000);
    for (const auto& d : DisplayPacket::fragments(2, reassemblyBytes(5000, 6), true)) f.feed(d);
    ASSERT_EQ(f.units.size(), 1u);
    EXPECT_EQ(f.units[0].first, reassemblyBytes(5000, 6));
}

}  // namespace
}  // namespace orbilane
