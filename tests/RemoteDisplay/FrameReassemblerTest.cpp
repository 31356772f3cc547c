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

}  // namespace
}  // namespace orbilane
