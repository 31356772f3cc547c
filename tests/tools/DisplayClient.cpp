#include "DisplayClient.h"

#include "../RemoteDisplay/DisplayTestSupport.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Json.h"
#include "EventLines.h"
#include "RemoteDisplay/DatagramPort.h"
#include "RemoteDisplay/DisplayEncoder.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "RemoteDisplay/DisplayStreamReceiver.h"
#include "RemoteDisplay/DisplayStreamer.h"
#include "RemoteDisplay/RelayDisplayStreamer.h"
#include "RemoteDisplay/RelayStreamReceiver.h"
#include "Core/Relay/RelayConnectionProvider.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace orbilane::testing {

struct DisplayClient::State {
    std::shared_ptr<DisplayStreamReceiver> receiver;
    // The stream's channel through a relay, for an offer that names one.
    std::shared_ptr<RelayStreamReceiver> relayReceiver;
    std::shared_ptr<DisplayStreamDecoder> decoder;
    std::weak_ptr<Device> device;
    // The phone's own screen, streamed to a viewer.
    std::shared_ptr<DisplayFrameSink> streamer;
    std::mutex mutex;
    std::uint64_t pictures = 0;
    // `display-stream-on`: the pattern sent until `display-stream-off`.
    std::thread endless;
    std::atomic<bool> endlessStop{false};
    // `display-stream-relay`: the pattern, once the channel is open.
    std::thread relayed;
    std::atomic<bool> relayedStop{false};
};

namespace {

// Channels of the relay at `endpoint` ("HOST:PORT"), which need not be the one in our settings.
RelayChannelOpener relayChannels(const std::string& endpoint) {
    return [endpoint](const std::string& token) { return RelayConnectionProvider::openChannel(token, endpoint); };
}

// Waits, up to `limit`, until `ready` holds or `stop` is set; true when `ready` held.
bool waitUntil(const std::function<bool()>& ready, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (stop || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

DisplayClient::DisplayClient(std::shared_ptr<MainQueue> main, std::filesystem::path pictureFile)
    : main_(std::move(main)), pictureFile_(std::move(pictureFile)), state_(std::make_shared<State>()) {}

DisplayClient::~DisplayClient() { stop(); }

void DisplayClient::stop() {
    state_->endlessStop = true;
    if (state_->endless.joinable()) state_->endless.join();
    state_->relayedStop = true;
    if (state_->relayed.joinable()) state_->relayed.join();
    if (state_->streamer) state_->streamer->stop();
    state_->streamer.reset();
    if (state_->receiver) state_->receiver->stop();
    state_->receiver.reset();
    if (state_->relayReceiver) state_->relayReceiver->stop();
    state_->relayReceiver.reset();
    state_->decoder.reset();
}

bool DisplayClient::command(const std::string& verb, const std::string& argument, const std::shared_ptr<Device>& device) {
    auto send = [&](const char* type, Json body) { device->send(DataPacket(type, std::move(body))); };
    if (verb == "display-offer") {
        if (!offer(argument, device)) emitEvent("error", {{"command", verb}, {"message", "bad offer or no receiver"}});
        return true;
    }
    if (verb == "display-touch") {
        std::istringstream words(argument);
        std::string phase;
        double x = 0, y = 0;
        if (!(words >> phase >> x >> y)) {
            emitEvent("error", {{"command", verb}, {"message", "display-touch PHASE X Y"}});
            return true;
        }
        send("kdeconnect.remotedisplay.input", {{"phase", phase}, {"x", x}, {"y", y}});
        return true;
    }
    if (verb == "display-stream") {
        std::istringstream words(argument);
        std::string host;
        int port = 0, frames = 0, width = 320, height = 240;
        if (!(words >> host >> port >> frames) || port < 1 || port > 65535 || frames < 1) {
            emitEvent("error", {{"command", verb}, {"message", "display-stream HOST PORT FRAMES [WIDTH HEIGHT]"}});
            return true;
        }
        words >> width >> height;
        if (!streamPattern(host, static_cast<std::uint16_t>(port), frames, width, height)) {
            emitEvent("error", {{"command", verb}, {"message", "no encoder"}});
        }
        return true;
    }
    if (verb == "display-stream-relay") {
        std::istringstream words(argument);
        std::string endpoint, token;
        int frames = 0, width = 320, height = 240;
        if (!(words >> endpoint >> token >> frames) || frames < 1) {
            emitEvent("error", {{"command", verb}, {"message", "display-stream-relay HOST:PORT TOKEN FRAMES [WIDTH HEIGHT]"}});
            return true;
        }
        words >> width >> height;
        streamPatternThroughRelay(endpoint, token, frames, width, height);
        return true;
    }
    if (verb == "display-stream-on") {
        std::istringstream words(argument);
        std::string host, kind;
        int port = 0;
        if (!(words >> host >> port) || port < 1 || port > 65535) {
            emitEvent("error", {{"command", verb}, {"message", "display-stream-on HOST PORT [garbage]"}});
            return true;
        }
        words >> kind;
        streamUntilTold(host, static_cast<std::uint16_t>(port), kind == "garbage");
        return true;
    }
    if (verb == "display-stream-off") {
        state_->endlessStop = true;
        if (state_->endless.joinable()) state_->endless.join();
        emitEvent("displayStreamOff");
        return true;
    }
    if (verb == "display-keyframe") {
        send("kdeconnect.remotedisplay", {{"keyframeRequest", true}});
        return true;
    }
    if (verb == "display-stop") {
        send("kdeconnect.remotedisplay", {{"ready", false}, {"error", "closed by the test"}});
        stop();
        return true;
    }
    return false;
}

bool DisplayClient::offer(const std::string& argument, const std::shared_ptr<Device>& device) {
    Json extra = Json::object();
    if (!argument.empty()) {
        auto parsed = parseJson(argument);
        if (!parsed || !parsed->is_object()) return false;
        extra = *parsed;
    }
    stop();
    std::error_code ec;
    std::filesystem::create_directories(pictureFile_.parent_path(), ec);
    const bool hevc = extra.value("codec", std::string("h264")) == "hevc";
    state_->device = device;
    state_->decoder = DisplayStreamDecoder::create(hevc);
    if (!state_->decoder) return false;
    std::weak_ptr<DisplayClient> weak = weak_from_this();
    state_->decoder->mailbox()->setOnPut([weak] {
        if (auto self = weak.lock()) self->savePicture();
    });
    auto decoder = state_->decoder;
    auto main = main_;
    auto state = state_;
    // {"relay": "HOST:PORT"}: the stream comes through that relay, on a channel of its own.
    if (extra.contains("relay")) {
        if (!extra["relay"].is_string()) return false;
        const std::string endpoint = extra["relay"].get<std::string>();
        extra.erase("relay");
        const std::string token = "display-" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}());
        RelayStreamReceiver::Options options;
        options.openChannel = relayChannels(endpoint);
        state_->relayReceiver = RelayStreamReceiver::create(
            token, [decoder](AccessUnit&& unit, bool isKeyframe) { decoder->submit(std::move(unit), isKeyframe); },
            [](const std::string& reason) { emitEvent("displayRelayEnded", {{"reason", reason}}); }, options);
        state_->relayReceiver->start();
        Json body = {{"width", 1600}, {"height", 1200}, {"fps", 30}, {"relayChannel", token}, {"codec", hevc ? "hevc" : "h264"}};
        for (auto& [key, value] : extra.items()) body[key] = value;
        device->send(DataPacket("kdeconnect.remotedisplay", body));
        emitEvent("displayOffer", {{"relayChannel", token}, {"body", body}});
        return true;
    }
    state_->receiver = DisplayStreamReceiver::create(
        [decoder](AccessUnit&& unit, bool isKeyframe) { decoder->submit(std::move(unit), isKeyframe); },
        [main, state] {
            main->post([state] {
                if (auto device = state->device.lock()) device->send(DataPacket("kdeconnect.remotedisplay", {{"keyframeRequest", true}}));
            });
        });
    if (!state_->receiver->start()) return false;
    Json body = {{"width", 1600}, {"height", 1200}, {"fps", 30}, {"port", state_->receiver->boundPort()},
                 {"addresses", DisplayStreamReceiver::addresses()}, {"codec", hevc ? "hevc" : "h264"}};
    for (auto& [key, value] : extra.items()) body[key] = value;
    device->send(DataPacket("kdeconnect.remotedisplay", body));
    emitEvent("displayOffer", {{"port", state_->receiver->boundPort()}, {"body", body}});
    return true;
}

// A viewer's video: the test pattern, sent from this host to HOST:PORT. The streamer stays
// until the next stream or stop.
bool DisplayClient::streamPattern(const std::string& host, std::uint16_t port, int frames, int width, int height) {
    if (state_->streamer) state_->streamer->stop();
    auto streamer = DisplayStreamer::create(host, port);
    state_->streamer = streamer;
    if (!encodeTestPattern(*streamer, width, height, frames)) return false;
    emitEvent("displayStreamed", {{"host", host}, {"port", port}, {"frames", frames}});
    return true;
}

// A viewer's video through a relay: the test pattern on the channel TOKEN of the relay at
// ENDPOINT. Like a device, it starts once the channel is open and sends a picture when the last
// one is written, so none is dropped while the relay is slow.
void DisplayClient::streamPatternThroughRelay(const std::string& endpoint, const std::string& token, int frames,
                                              int width, int height) {
    state_->relayedStop = true;
    if (state_->relayed.joinable()) state_->relayed.join();
    state_->relayedStop = false;
    if (state_->streamer) state_->streamer->stop();
    RelayDisplayStreamer::Options options;
    options.openChannel = relayChannels(endpoint);
    auto streamer = RelayDisplayStreamer::create(token, options);
    state_->streamer = streamer;
    auto state = state_;
    auto main = main_;
    state_->relayed = std::thread([state, main, streamer, endpoint, token, frames, width, height] {
        constexpr auto patience = std::chrono::seconds(30);
        Json outcome = {{"relay", endpoint}, {"relayChannel", token}, {"frames", frames}};
        std::string failure;
        if (!waitUntil([&] { return streamer->isOpen(); }, state->relayedStop, patience)) {
            failure = "the relay channel did not open";
        } else if (!encodeTestPattern(*streamer, width, height, frames, [&] {
                       return waitUntil([&] { return streamer->queued() == 0; }, state->relayedStop, patience);
                   }) ||
                   !waitUntil([&] { return streamer->queued() == 0; }, state->relayedStop, patience)) {
            failure = "no encoder, or the relay stopped taking pictures";
        }
        main->post([outcome, failure] {
            if (failure.empty()) {
                emitEvent("displayStreamed", outcome);
            } else {
                emitEvent("error", {{"command", "display-stream-relay"}, {"message", failure}});
            }
        });
    });
}

namespace {

// The pattern, a picture every 50 ms, until `stop`.
void streamPatternUntil(const std::atomic<bool>& stop, const std::string& host, std::uint16_t port) {
    DisplayEncoder::Settings settings;
    settings.width = 160;
    settings.height = 120;
    settings.fps = 20;
    settings.bitrate = 1'000'000;
    settings.acceleration = DisplayEncoder::Acceleration::softwareOnly;
    auto encoder = DisplayEncoder::create(settings);
    if (!encoder) return;
    auto streamer = DisplayStreamer::create(host, port);
    encoder->setOnAccessUnit([streamer](AccessUnit&& unit, bool key) { streamer->send(std::move(unit), key); });
    YuvImage image;
    image.resize(settings.width, settings.height);
    std::fill(image.u(), image.data.data() + image.data.size(), std::uint8_t{128});
    for (int frame = 0; !stop; ++frame) {
        std::fill(image.y(), image.u(), static_cast<std::uint8_t>(16 + (frame * 53) % 220));
        encoder->encode(image, frame % 20 == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    encoder->invalidate();
    streamer->stop();
}

// Frames that never complete, every 50 ms until `stop`: each one's datagrams but the last.
void streamBrokenFramesUntil(const std::atomic<bool>& stop, const std::string& host, std::uint16_t port) {
    auto socket = makeUdpDatagramPort(host, port);
    if (!socket) return;
    std::mt19937 random(7);
    for (std::uint32_t frame = 0; !stop; ++frame) {
        AccessUnit unit(4000);
        for (auto& byte : unit) byte = static_cast<std::uint8_t>(random());
        auto datagrams = DisplayPacket::fragments(frame, unit, true);
        datagrams.pop_back();
        std::vector<const DatagramPort::Datagram*> batch;
        for (const auto& datagram : datagrams) batch.push_back(&datagram);
        socket->send(batch);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    socket->close();
}

}  // namespace

// A device that does not stop: it streams whatever the viewer says, until
// `display-stream-off` or `display-stop`. Garbage is frames whose last datagram never comes:
// the viewer receives packets but no frame.
void DisplayClient::streamUntilTold(const std::string& host, std::uint16_t port, bool garbage) {
    state_->endlessStop = true;
    if (state_->endless.joinable()) state_->endless.join();
    state_->endlessStop = false;
    auto state = state_;
    state_->endless = std::thread([state, host, port, garbage] {
        if (garbage) {
            streamBrokenFramesUntil(state->endlessStop, host, port);
        } else {
            streamPatternUntil(state->endlessStop, host, port);
        }
    });
    emitEvent("displayStreamOn", {{"host", host}, {"port", port}, {"garbage", garbage}});
}

// Each picture replaces the last in a binary PPM (written aside, then renamed) and is
// announced. Pictures come only when the streamed screen changes.
void DisplayClient::savePicture() {
    auto picture = state_->decoder ? state_->decoder->mailbox()->take() : std::nullopt;
    if (!picture) return;
    std::lock_guard lock(state_->mutex);
    const auto count = ++state_->pictures;
    const auto temporary = pictureFile_.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "P6\n" << picture->width << " " << picture->height << "\n255\n";
        std::string row(static_cast<std::size_t>(picture->width) * 3, '\0');
        for (int y = 0; y < picture->height; ++y) {
            const std::uint8_t* p = picture->pixels.data() + static_cast<std::size_t>(y) * picture->stride;
            for (int x = 0; x < picture->width; ++x) {
                row[x * 3] = static_cast<char>(p[x * 4 + 2]);
                row[x * 3 + 1] = static_cast<char>(p[x * 4 + 1]);
                row[x * 3 + 2] = static_cast<char>(p[x * 4]);
            }
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
    }
    std::filesystem::rename(temporary, pictureFile_);
    main_->post([file = pictureFile_.string(), w = picture->width, h = picture->height, count] {
        emitEvent("displayPicture", {{"file", file}, {"width", w}, {"height", h}, {"count", count}});
    });
}

}  // namespace orbilane::testing
