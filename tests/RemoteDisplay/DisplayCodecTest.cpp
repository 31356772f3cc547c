#include "DisplayTestSupport.h"
#include "ManualMainQueue.h"
#include "RemoteDisplay/DisplayEncoder.h"
#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "RemoteDisplay/NalWalk.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using testing::displayPatternMismatch;
using testing::displayTestPattern;

struct EncodedUnit {
    AccessUnit bytes;
    bool keyframe = false;
};

// The NAL types of a unit, in order.
std::vector<int> codecNalTypes(const AccessUnit& unit, bool hevc) {
    std::vector<int> types;
    std::size_t offset = 0;
    while (offset + 4 <= unit.size()) {
        const std::size_t length = (std::size_t{unit[offset]} << 24) | (std::size_t{unit[offset + 1]} << 16) |
                                   (std::size_t{unit[offset + 2]} << 8) | unit[offset + 3];
        if (length == 0 || offset + 4 + length > unit.size()) return {-1};
        types.push_back(NalWalk::nalType(unit[offset + 4], hevc));
        offset += 4 + length;
    }
    return types;
}

struct CodecFixture {
    std::unique_ptr<DisplayEncoder> encoder;
    std::vector<EncodedUnit> units;

    explicit CodecFixture(DisplayEncoder::Settings settings) {
        settings.acceleration = DisplayEncoder::Acceleration::softwareOnly;
        encoder = DisplayEncoder::create(settings);
        if (encoder) {
            encoder->setOnAccessUnit([this](AccessUnit&& unit, bool key) { units.push_back({std::move(unit), key}); });
        }
    }
    static DisplayEncoder::Settings small(bool hevc) {
        DisplayEncoder::Settings s;
        s.width = 320;
        s.height = 240;
        s.bitrate = 4'000'000;
        s.fps = 30;
        s.hevc = hevc;
        return s;
    }
};

// A decoder that runs on the test's own queue, so each step is seen.
struct DecoderFixture {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    DisplayStreamDecoder::Clock::time_point now{std::chrono::hours(5)};
    std::shared_ptr<DisplayStreamDecoder> decoder;
    std::vector<std::pair<int, int>> dimensions;
    int keyframeRequests = 0;

    explicit DecoderFixture(bool hevc, std::int64_t maxPixels = 8192LL * 4320LL) {
        DisplayStreamDecoder::Options options;
        options.queue = queue;
        options.clock = [this] { return now; };
        options.maxPixels = maxPixels;
        decoder = DisplayStreamDecoder::create(hevc, options);
        decoder->setOnDimensions([this](int w, int h) { dimensions.emplace_back(w, h); });
        decoder->setOnKeyframeNeeded([this] { ++keyframeRequests; });
    }
    void submit(const EncodedUnit& unit) { decoder->submit(unit.bytes, unit.keyframe); }
};

TEST(DisplayCodecTest, RateSettingsFollowTheFormula) {
    EXPECT_EQ(DisplayEncoder::dataRateLimitBytes(25'000'000), 2'343'750);
    EXPECT_EQ(DisplayEncoder::dataRateLimitBytes(600'000), 65'536);
    EXPECT_EQ(DisplayEncoder::keyframeIntervalFrames(60), 600);
}

TEST(DisplayCodecTest, KeyframesLeadWithParameterSetsAndOthersCarryNone) {
    for (const bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "HEVC" : "H.264");
        CodecFixture f(CodecFixture::small(hevc));
        ASSERT_TRUE(f.encoder);
        for (int i = 0; i < 4; ++i) f.encoder->encode(displayTestPattern(320, 240, i), i == 3);
        ASSERT_EQ(f.units.size(), 4u);
        const std::vector<int> leading = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
        for (const int i : {0, 3}) {
            EXPECT_TRUE(f.units[i].keyframe) << i;
            const auto types = codecNalTypes(f.units[i].bytes, hevc);
            ASSERT_GT(types.size(), leading.size());
            EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + leading.size()), leading) << i;
        }
        for (const int i : {1, 2}) {
            EXPECT_FALSE(f.units[i].keyframe) << i;
            for (const int type : codecNalTypes(f.units[i].bytes, hevc)) {
                ASSERT_GE(type, 0);
                EXPECT_FALSE(NalWalk::isParameterSet(static_cast<std::uint8_t>(hevc ? type << 1 : type), hevc));
            }
        }
    }
}

TEST(DisplayCodecTest, ForcedKeyframeDecodesAlone) {
    for (const bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "HEVC" : "H.264");
        CodecFixture f(CodecFixture::small(hevc));
        ASSERT_TRUE(f.encoder);
        for (int i = 0; i < 5; ++i) f.encoder->encode(displayTestPattern(320, 240, i), i == 4);
        ASSERT_EQ(f.units.size(), 5u);
        DecoderFixture d(hevc);
        d.submit(f.units[4]);
        d.queue->runPending();
        auto picture = d.decoder->mailbox()->take();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 320);
        EXPECT_EQ(picture->height, 240);
        EXPECT_EQ(displayPatternMismatch(*picture, 4), "");
        EXPECT_EQ(d.dimensions, (std::vector<std::pair<int, int>>{{320, 240}}));
    }
}

TEST(DisplayCodecTest, SoftwareWhenNoRenderNodeOpensAndTenBitHdr) {
    auto settings = CodecFixture::small(false);
    settings.acceleration = DisplayEncoder::Acceleration::hardwareWhenPresent;
    settings.renderNode = "/nonexistent/renderD128";
    auto encoder = DisplayEncoder::create(settings);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->codecName(), "libx264");
    EXPECT_FALSE(encoder->isHardware());

    auto hdr = CodecFixture::small(true);
    hdr.hdr = true;
    CodecFixture f(hdr);
    ASSERT_TRUE(f.encoder);
    f.encoder->encode(displayTestPattern(320, 240, 3), false);
    ASSERT_EQ(f.units.size(), 1u);
    DecoderFixture d(true);
    d.submit(f.units[0]);
    d.queue->runPending();
    auto picture = d.decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    // Main 10: the 8-bit picture widened on the way in comes back as it was.
    EXPECT_EQ(displayPatternMismatch(*picture, 3), "");
}

TEST(DisplayCodecTest, KeyframeAfterTenSecondsWithoutOne) {
    auto settings = CodecFixture::small(false);
    DisplayEncoder::Clock::time_point now{std::chrono::hours(2)};
    settings.clock = [&now] { return now; };
    CodecFixture f(settings);
    ASSERT_TRUE(f.encoder);
    for (const int second : {0, 5, 9, 10, 15, 19}) {
        now = DisplayEncoder::Clock::time_point(std::chrono::hours(2)) + std::chrono::seconds(second);
        f.encoder->encode(displayTestPattern(320, 240, second), false);
    }
    std::vector<bool> keys;
    for (const auto& u : f.units) keys.push_back(u.keyframe);
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false}));
}

TEST(DisplayCodecTest, InvalidateEndsTheEncoder) {
    CodecFixture f(CodecFixture::small(false));
    ASSERT_TRUE(f.encoder);
    f.encoder->encode(displayTestPattern(320, 240, 0), false);
    f.encoder->invalidate();
    const auto count = f.units.size();
    EXPECT_EQ(count, 1u);
    f.encoder->encode(displayTestPattern(320, 240, 1), true);
    f.encoder->invalidate();
    EXPECT_EQ(f.units.size(), count);
}

TEST(DisplayCodecTest, EncoderRefusesBadSizes) {
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 240}, {321, 240}, {320, 1}}) {
        auto s = CodecFixture::small(false);
        s.width = w;
        s.height = h;
        EXPECT_FALSE(DisplayEncoder::create(s)) << w << "x" << h;
    }
    CodecFixture f(CodecFixture::small(false));
    f.encoder->encode(displayTestPattern(160, 120, 0), false);
    EXPECT_TRUE(f.units.empty());
}

TEST(DisplayCodecTest, BusyMailboxNeverSkipsAUnit) {
    CodecFixture f(CodecFixture::small(false));
    for (int i = 0; i < 6; ++i) f.encoder->encode(displayTestPattern(320, 240, i), false);
    DecoderFixture d(false);
    // Nobody takes pictures: each replaces the last, and every unit is still decoded, so the
    // last picture is right although it depends on all before it.
    for (const auto& u : f.units) d.submit(u);
    d.queue->runPending();
    EXPECT_EQ(d.decoder->framesShown(), 6);
    EXPECT_EQ(d.decoder->droppedWhileBusy(), 5);
    auto picture = d.decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->sequence, 6u);
    EXPECT_EQ(displayPatternMismatch(*picture, 5), "");
}

TEST(DisplayCodecTest, BacklogDropsToTheNextKeyframeAndAsksForOne) {
    CodecFixture f(CodecFixture::small(false));
    for (int i = 0; i < 8; ++i) f.encoder->encode(displayTestPattern(320, 240, i), i == 6);
    DecoderFixture d(false);
    d.submit(f.units[0]);
    d.queue->runPending();
    for (int i = 1; i < 7; ++i) d.submit(f.units[i]);
    // The queue did not run for 0.6 s: units 1 to 5 are too old, 6 is a keyframe, and 7 comes
    // fresh after it.
    d.now += std::chrono::milliseconds(600);
    d.submit(f.units[7]);
    d.queue->runPending();
    EXPECT_EQ(d.keyframeRequests, 1);
    EXPECT_EQ(d.decoder->unitsDropped(), 5);
    auto picture = d.decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(displayPatternMismatch(*picture, 7), "");
}

TEST(DisplayCodecTest, LateUnitsAreNoBacklogAtTheStartOrAlone) {
    CodecFixture f(CodecFixture::small(false));
    for (int i = 0; i < 8; ++i) f.encoder->encode(displayTestPattern(320, 240, i), false);
    DecoderFixture d(false);
    // The stream starts while the decoder is slow to start: everything waited 0.6 s behind it.
    for (int i = 0; i < 5; ++i) d.submit(f.units[i]);
    d.now += std::chrono::milliseconds(600);
    d.queue->runPending();
    // Later a unit comes after a pause of the queue with only one other behind it.
    d.submit(f.units[5]);
    d.submit(f.units[6]);
    d.now += std::chrono::milliseconds(600);
    d.queue->runPending();
    d.submit(f.units[7]);
    d.now += std::chrono::milliseconds(600);
    d.queue->runPending();
    EXPECT_EQ(d.keyframeRequests, 0);
    EXPECT_EQ(d.decoder->unitsDropped(), 0);
    EXPECT_EQ(d.decoder->framesShown(), 8);
    auto picture = d.decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(displayPatternMismatch(*picture, 7), "");
}

TEST(DisplayCodecTest, SizeChangeIsReportedOnceAndClearsTheOldPicture) {
    CodecFixture big(CodecFixture::small(false));
    auto smallSettings = CodecFixture::small(false);
    smallSettings.width = 160;
    smallSettings.height = 120;
    CodecFixture little(smallSettings);
    big.encoder->encode(displayTestPattern(320, 240, 0), false);
    little.encoder->encode(displayTestPattern(160, 120, 1), false);
    big.encoder->encode(displayTestPattern(320, 240, 2), true);
    DecoderFixture d(false);
    d.submit(big.units[0]);
    d.queue->runPending();
    d.submit(little.units[0]);
    d.queue->runPending();
    EXPECT_EQ(d.decoder->droppedWhileBusy(), 0);
    auto picture = d.decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 160);
    d.submit(big.units[1]);
    d.queue->runPending();
    EXPECT_EQ(d.dimensions, (std::vector<std::pair<int, int>>{{320, 240}, {160, 120}, {320, 240}}));
}

TEST(DisplayCodecTest, PicturesOverTheLimitAreRefused) {
    CodecFixture f(CodecFixture::small(false));
    f.encoder->encode(displayTestPattern(320, 240, 0), false);
    DecoderFixture d(false, 100 * 100);
    d.submit(f.units[0]);
    d.queue->runPending();
    EXPECT_FALSE(d.decoder->mailbox()->take());
    EXPECT_GE(d.decoder->decodeErrors(), 1);
}

TEST(DisplayCodecTest, ResetForgetsTheParameterSets) {
    CodecFixture f(CodecFixture::small(false));
    for (int i = 0; i < 3; ++i) f.encoder->encode(displayTestPattern(320, 240, i), i == 2);
    DecoderFixture d(false);
    d.submit(f.units[0]);
    d.decoder->reset();
    d.submit(f.units[1]);  // no parameter sets since the reset: dropped
    d.queue->runPending();
    EXPECT_FALSE(d.decoder->mailbox()->take());
    EXPECT_EQ(d.decoder->unitsDropped(), 1);
    d.submit(f.units[2]);
    d.queue->runPending();
    auto picture = d.decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(displayPatternMismatch(*picture, 2), "");
}

// ---- The NAL walk.

AccessUnit nalUnits(const std::vector<std::vector<std::uint8_t>>& nals) {
    AccessUnit unit;
    for (const auto& nal : nals) {
        const auto n = static_cast<std::uint32_t>(nal.size());
        unit.insert(unit.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        unit.insert(unit.end(), nal.begin(), nal.end());
    }
    return unit;
}

TEST(NalWalkTest, Cases) {
    const std::vector<std::uint8_t> sps{0x67, 1, 2}, pps{0x68, 3}, slice{0x65, 9, 9, 9}, sei{0x06, 5};
    struct Case {
        std::string name;
        AccessUnit unit;
        bool ok;
        std::vector<std::vector<std::uint8_t>> sets;
        AccessUnit picture;
    };
    auto trailing = nalUnits({sps, slice});
    trailing.insert(trailing.end(), {0, 0, 7});
    auto zero = AccessUnit{0, 0, 0, 0};
    const auto sliceUnit = nalUnits({slice});
    zero.insert(zero.end(), sliceUnit.begin(), sliceUnit.end());
    auto overrun = nalUnits({slice});
    overrun[3] = 9;
    const std::vector<Case> cases = {
        {"sps pps slice", nalUnits({sps, pps, slice}), true, {sps, pps}, nalUnits({slice})},
        {"pps before sps", nalUnits({pps, sps, sei, slice}), true, {sps, pps}, nalUnits({sei, slice})},
        {"slice only", nalUnits({slice}), true, {}, nalUnits({slice})},
        {"stray bytes at the end", trailing, true, {sps}, nalUnits({slice})},
        {"zero length", zero, false, {}, {}},
        {"past the end", overrun, false, {}, {}},
        {"empty", {}, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = NalWalk::walk(c.unit, false);
        ASSERT_EQ(result.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(result->parameterSets, c.sets);
        EXPECT_EQ(result->picture, c.picture);
    }
    // HEVC types sit in bits 1 to 6: VPS 32, SPS 33, PPS 34.
    const auto hevc = NalWalk::walk(nalUnits({{0x44, 1}, {0x40, 1}, {0x42, 1}, {0x26, 1}}), true);
    ASSERT_TRUE(hevc);
    EXPECT_EQ(hevc->parameterSets, (std::vector<std::vector<std::uint8_t>>{{0x40, 1}, {0x42, 1}, {0x44, 1}}));
}

TEST(DisplayCodecTest, ParameterSetsAloneSetTheFormatForTheNextUnit) {
    CodecFixture f(CodecFixture::small(false));
    f.encoder->encode(displayTestPattern(320, 240, 0), false);
    const auto walked = NalWalk::walk(f.units[0].bytes, false);
    ASSERT_TRUE(walked);
    AccessUnit sets;
    for (const auto& set : walked->parameterSets) {
        const auto n = static_cast<std::uint32_t>(set.size());
        sets.insert(sets.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        sets.insert(sets.end(), set.begin(), set.end());
    }
    DecoderFixture d(false);
    d.submit({sets, true});
    d.submit({walked->picture, true});
    d.queue->runPending();
    auto picture = d.decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(displayPatternMismatch(*picture, 0), "");
}

TEST(DisplayCodecTest, SliceBeforeAnyParameterSetsIsDropped) {
    CodecFixture f(CodecFixture::small(false));
    for (int i = 0; i < 2; ++i) f.encoder->encode(displayTestPattern(320, 240, i), false);
    DecoderFixture d(false);
    d.submit(f.units[1]);
    d.queue->runPending();
    EXPECT_EQ(d.decoder->unitsDropped(), 1);
    EXPECT_FALSE(d.decoder->mailbox()->take());
}

}  // namespace
}  // namespace orbilane

namespace orbilane {
namespace {

// A phone's width (1080, 360) is no multiple of the scaler's block: rows keep room for it.
TEST(DisplayCodecTest, WidthsOffTheScalerBlockDecodeIntoPaddedRows) {
    auto settings = CodecFixture::small(false);
    settings.width = 360;
    settings.height = 200;
    CodecFixture codec(settings);
    ASSERT_TRUE(codec.encoder);
    codec.encoder->encode(testing::displayTestPattern(360, 200, 3), true);
    ASSERT_FALSE(codec.units.empty());
    DecoderFixture viewer(false);
    viewer.submit(codec.units[0]);
    viewer.queue->runPending();
    auto picture = viewer.decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 360);
    EXPECT_EQ(picture->stride % 128, 0);
    EXPECT_GE(picture->stride, 360 * 4);
    EXPECT_EQ(picture->pixels.size(), static_cast<std::size_t>(picture->stride) * 200);
    EXPECT_EQ(testing::displayPatternMismatch(*picture, 3), "");
}

}  // namespace
}  // namespace orbilane
