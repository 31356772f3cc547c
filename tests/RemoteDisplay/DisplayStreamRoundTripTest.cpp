// The display stream end to end: pictures encoded, sent through each sink, received, decoded
// and compared with what was sent; and the UDP path over a lossy link.

#include "Core/Relay/RelayConnectionProvider.h"
#include "DisplayTestSupport.h"
#include "LossyUdpForwarder.h"
#include "Platform/SerialQueue.h"
#include "RemoteDisplay/AccessoryDisplayStreamer.h"
#include "RemoteDisplay/DisplayEncoder.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "RemoteDisplay/DisplayStreamReceiver.h"
#include "RemoteDisplay/DisplayStreamer.h"
#include "RemoteDisplay/RelayDisplayStreamer.h"
#include "RemoteDisplay/RelayStreamReceiver.h"
#include "RemoteDisplay/StreamFrameReader.h"
#include "TestRelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::displayPatternMismatch;
using testing::displayTestPattern;

constexpr int kTripWidth = 320;
constexpr int kTripHeight = 240;

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000 && !condition(); ++i) std::this_thread::sleep_for(500us);
    return condition();
}

// The viewer's side: a decoder on a queue of the test's own, so the test can wait for it.
struct TripViewer {
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.displaydecode");
    std::shared_ptr<DisplayStreamDecoder> decoder;
    std::atomic<int> units{0};

    TripViewer() {
        DisplayStreamDecoder::Options options;
        options.queue = queue;
        decoder = DisplayStreamDecoder::create(false, options);
    }
    void submit(AccessUnit&& unit, bool key) {
        decoder->submit(std::move(unit), key);
        ++units;
    }
    // The picture shown once everything submitted is decoded.
    std::optional<DecodedPicture> shown() {
        queue->invokeSync([] {});
        return decoder->mailbox()->take();
    }
};

// The sending side: the encoder feeding a sink.
struct TripSender {
    std::unique_ptr<DisplayEncoder> encoder;
    std::vector<std::pair<std::size_t, bool>> sizes;  // of each unit sent

    explicit TripSender(DisplayFrameSink& sink) {
        DisplayEncoder::Settings settings;
        settings.width = kTripWidth;
        settings.height = kTripHeight;
        settings.bitrate = 2'000'000;
        settings.fps = 30;
        settings.acceleration = DisplayEncoder::Acceleration::softwareOnly;
        encoder = DisplayEncoder::create(settings);
        encoder->setOnAccessUnit([this, &sink](AccessUnit&& unit, bool key) {
            sizes.emplace_back(unit.size(), key);
            sink.send(std::move(unit), key);
        });
    }
    void frame(int number, bool key = false) { encoder->encode(displayTestPattern(kTripWidth, kTripHeight, number), key); }
    // Datagrams the UDP streamer sends for everything so far.
    std::size_t datagrams() const {
        std::size_t count = 0;
        for (const auto& [size, key] : sizes) count += DisplayPacket::fragmentCount(size) * (key ? 2 : 1);
        return count;
    }
};

TEST(DisplayStreamRoundTripTest, ThroughUdp) {
    TripViewer viewer;
    DisplayStreamReceiver::Options options;
    options.bindAddress = "127.0.0.1";
    auto receiver = DisplayStreamReceiver::create([&](AccessUnit&& u, bool k) { viewer.submit(std::move(u), k); },
                                                  [] {}, options);
    ASSERT_TRUE(receiver->start());
    auto streamer = DisplayStreamer::create("127.0.0.1", receiver->boundPort());
    TripSender sender(*streamer);
    for (int i = 0; i < 6; ++i) {
        sender.frame(i);
        ASSERT_TRUE(eventually([&] { return viewer.units == i + 1; })) << i;
    }
    const auto picture = viewer.shown();
    ASSERT_TRUE(picture);
    EXPECT_EQ(displayPatternMismatch(*picture, 5), "");
    EXPECT_EQ(receiver->keyframeRequests(), 0);
    streamer->stop();
    receiver->stop();
}

TEST(DisplayStreamRoundTripTest, ThroughARelayChannel) {
    testing::TestRelay::Options relayOptions;
    relayOptions.port = 0;
    testing::TestRelay relay(relayOptions);
    const auto opener = [endpoint = relay.endpoint()](const std::string& token) {
        return RelayConnectionProvider::openChannel(token, endpoint);
    };
    TripViewer viewer;
    std::atomic<bool> ended{false};
    auto receiver = RelayStreamReceiver::create(
        "video-token", [&](AccessUnit&& u, bool k) { viewer.submit(std::move(u), k); }, [&](const std::string&) { ended = true; },
        RelayStreamReceiver::Options{opener});
    receiver->start();
    RelayDisplayStreamer::Options streamerOptions;
    streamerOptions.openChannel = opener;
    auto streamer = RelayDisplayStreamer::create("video-token", streamerOptions);
    ASSERT_TRUE(eventually([&] { return streamer->isOpen(); }));
    TripSender sender(*streamer);
    // One at a time: the streamer refuses non-keyframes while three wait.
    for (int i = 0; i < 6; ++i) {
        sender.frame(i);
        ASSERT_TRUE(eventually([&] { return viewer.units == i + 1; })) << i;
    }
    const auto picture = viewer.shown();
    ASSERT_TRUE(picture);
    EXPECT_EQ(displayPatternMismatch(*picture, 5), "");
    streamer->stop();
    ASSERT_TRUE(eventually([&] { return ended.load(); }));  // the device's side closed
    receiver->stop();
}

// An accessory link whose pipe is one end of a socket pair.
class SocketAccessoryHost final : public AccessoryStreamHost {
public:
    explicit SocketAccessoryHost(int fd) : fd_(fd) {}
    Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return unexpected(std::string("pipe closed"));
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
    void close() override { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
};

TEST(DisplayStreamRoundTripTest, ThroughTheAccessoryPipe) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    TripViewer viewer;
    std::thread phone([&] {
        StreamFrameReader::run([&](std::uint8_t* b, std::size_t n) { return ::read(pair[1], b, n); },
                               [&](AccessUnit&& u, bool k) {
                                   viewer.submit(std::move(u), k);
                                   return true;
                               });
    });
    auto streamer = AccessoryDisplayStreamer::create(std::make_shared<SocketAccessoryHost>(pair[0]));
    TripSender sender(*streamer);
    for (int i = 0; i < 6; ++i) {
        sender.frame(i);
        ASSERT_TRUE(eventually([&] { return viewer.units == i + 1; })) << i;
    }
    streamer->stop();
    phone.join();  // the stop closed the pipe
    const auto picture = viewer.shown();
    ASSERT_TRUE(picture);
    EXPECT_EQ(displayPatternMismatch(*picture, 5), "");
    ::close(pair[0]);
    ::close(pair[1]);
}

// ---- Over a lossy link.

struct LossyTrip {
    TripViewer viewer;
    std::atomic<bool> keyframeWanted{false};
    std::atomic<int> keyframeRequests{0};
    std::shared_ptr<DisplayStreamReceiver> receiver;
    std::unique_ptr<testing::LossyUdpForwarder> link;
    std::shared_ptr<DisplayStreamer> streamer;
    std::unique_ptr<TripSender> sender;

    explicit LossyTrip(testing::LossyUdpForwarder::Schedule schedule) {
        DisplayStreamReceiver::Options options;
        options.bindAddress = "127.0.0.1";
        receiver = DisplayStreamReceiver::create([this](AccessUnit&& u, bool k) { viewer.submit(std::move(u), k); },
                                                 [this] {
                                                     ++keyframeRequests;
                                                     keyframeWanted = true;
                                                 },
                                                 options);
        EXPECT_TRUE(receiver->start());
        link = std::make_unique<testing::LossyUdpForwarder>(receiver->boundPort(), schedule);
        streamer = DisplayStreamer::create("127.0.0.1", link->port());
        sender = std::make_unique<TripSender>(*streamer);
    }
    ~LossyTrip() {
        streamer->stop();
        receiver->stop();
    }
    // One frame, a keyframe when the receiver asked for one; returns once the link and the
    // receiver have handled all its datagrams.
    bool frame(int number) {
        sender->frame(number, keyframeWanted.exchange(false));
        return eventually([&] { return link->received() == sender->datagrams(); }) &&
               eventually([&] { return receiver->packetsReceived() == static_cast<std::int64_t>(link->forwarded()); });
    }
};

TEST(DisplayLossyLinkTest, DuplicatesAloneRequestNothing) {
    testing::LossyUdpForwarder::Schedule schedule;
    schedule.seed = 7;
    schedule.duplicateRate = 0.3;
    LossyTrip trip(schedule);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(trip.frame(i)) << i;
    EXPECT_GT(trip.link->duplicated(), 0u);
    EXPECT_EQ(trip.keyframeRequests, 0);
    const auto picture = trip.viewer.shown();
    ASSERT_TRUE(picture);
    EXPECT_EQ(displayPatternMismatch(*picture, 19), "");
}

TEST(DisplayLossyLinkTest, LostFrameBringsAKeyframeAndThePicturesMatchAgain) {
    for (const bool wholeFrame : {false, true}) {
        SCOPED_TRACE(wholeFrame ? "every datagram of a frame lost" : "one datagram of a frame lost");
        testing::LossyUdpForwarder::Schedule schedule;
        schedule.seed = 11;
        schedule.duplicateRate = 0.2;
        LossyTrip trip(schedule);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(trip.frame(i)) << i;
        // Frame 4 loses its first datagram, or all of them.
        auto lossy = schedule;
        const std::size_t first = trip.link->received();
        for (std::size_t n = first; n < first + (wholeFrame ? 64 : 1); ++n) lossy.dropNumbers.insert(n);
        trip.link->setSchedule(lossy);
        ASSERT_TRUE(trip.frame(4));
        trip.link->setSchedule(schedule);
        ASSERT_FALSE(trip.sender->sizes.back().second);
        for (int i = 5; i < 10; ++i) ASSERT_TRUE(trip.frame(i)) << i;
        EXPECT_EQ(trip.keyframeRequests, 1);
        // The frame after the loss asked; the one after that was a keyframe.
        ASSERT_GE(trip.sender->sizes.size(), 7u);
        EXPECT_TRUE(trip.sender->sizes[6].second);
        const auto picture = trip.viewer.shown();
        ASSERT_TRUE(picture);
        EXPECT_EQ(displayPatternMismatch(*picture, 9), "");
    }
}

}  // namespace
}  // namespace orbilane
