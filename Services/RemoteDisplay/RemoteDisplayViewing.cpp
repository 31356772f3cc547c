// Viewing a device's screen: the viewer request, input packets, the watchdog, the end of a
// viewer and the check that the device really stopped streaming.

#include "Core/Devices/Device.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Link/Connection.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Relay/RelayPolicy.h"
#include "Platform/Log.h"
#include "Services/ActivityLog.h"
#include "Services/RemoteDisplay/RemoteDisplayPreferences.h"
#include "Services/RemoteDisplay/RemoteDisplayService.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <thread>

namespace orbilane {

namespace {

const Logger& log() { return Logger::services(); }

std::optional<std::vector<std::uint8_t>> fromBase64(const std::string& text) {
    if (text.empty() || text.size() > RemoteDisplayService::maxCursorBase64 || text.size() % 4 != 0) return std::nullopt;
    // Padding only at the end: at most two signs, the last one first.
    const std::size_t digits = text.find('=') == std::string::npos ? text.size() : text.find('=');
    if (text.size() - digits > 2) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = i >= digits ? c == '='
                                    : (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                          c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(written);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

double finiteNumber(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return 0;
    const double value = it->get<double>();
    return std::isfinite(value) ? value : 0;
}

}  // namespace

std::string RemoteDisplayService::plainName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // C1 controls (U+0080 ... U+009F) and the line and paragraph separators (U+2028, U+2029).
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        if (c == 0xe2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(name[i + 2]) == 0xa8 || static_cast<unsigned char>(name[i + 2]) == 0xa9)) {
            i += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string RemoteDisplayService::newRelayToken() {
    std::uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        for (auto& b : bytes) b = static_cast<std::uint8_t>(std::random_device{}());
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // a version 4 UUID
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string token;
    for (auto b : bytes) {
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 0x0f]);
    }
    return token;
}

DataPacket RemoteDisplayService::viewerRequest(const UserDefaults& defaults, const std::string& hostName,
                                               std::uint16_t port, const std::vector<std::string>& addresses,
                                               const std::optional<std::string>& relayToken) {
    const std::string resolution = remote_display::viewResolution(defaults);
    const auto [width, height] = remote_display::viewerSize(resolution);
    Json body = {{"ready", true},
                 {"mode", "desktop"},
                 {"deviceName", hostName},
                 {"width", width},
                 {"height", height},
                 {"scale", 1.0},
                 {"fps", 60},
                 {"maxBitrate", relayToken ? 8000000 : 25000000},
                 {"codec", remote_display::viewerCodec(defaults)},
                 {"port", port},
                 {"addresses", addresses}};
    if (relayToken) body["relayChannel"] = *relayToken;
    if (remote_display::viewerClientCursor(defaults)) body["clientCursor"] = true;
    if (const int scaling = remote_display::viewerScaling(defaults); scaling >= 1) body["scaling"] = scaling;
    if (resolution != "native" && resolution != "80") body["exactSize"] = true;
    return DataPacket(displayType, std::move(body));
}

DataPacket RemoteDisplayService::keyPacket(const ViewerKey& key) {
    Json body = {{"sendAck", false}};
    if (key.text) body["key"] = *key.text;
    if (key.specialKey) body["specialKey"] = *key.specialKey;
    if (key.ctrl) body["ctrl"] = true;
    if (key.alt) body["alt"] = true;
    if (key.shift) body["shift"] = true;
    if (key.super) body["super"] = true;
    return DataPacket(mousepadType, std::move(body));
}

std::shared_ptr<RemoteViewer> RemoteDisplayService::viewer(const std::string& deviceId) const {
    auto it = viewerSessions_.find(deviceId);
    return it == viewerSessions_.end() ? nullptr : it->second;
}

void RemoteDisplayService::startViewing(const std::shared_ptr<Device>& device) {
    const std::string deviceId = device->id();
    if (viewerSessions_.count(deviceId) || !env_.viewers) return;
    const std::string name = plainName(device->name());
    const auto transports = device->activeTransports();
    const bool lan = transports.count(LinkTransportKind::lan) > 0;
    const bool relay = transports.count(LinkTransportKind::relay) > 0;
    if (!lan && !relay) {
        warn(name + " is connected over Bluetooth only. Put both devices on the same Wi-Fi network or enable the "
                    "internet relay to view its screen.");
        return;
    }
    const std::string codec = remote_display::viewerCodec(*env_.defaults);
    const auto [width, height] = remote_display::viewerSize(remote_display::viewResolution(*env_.defaults));
    auto viewer = env_.viewers->make(deviceId, name, codec);
    if (!viewer) {
        warn("Could not open a viewer for " + name + ".");
        return;
    }
    viewer->setPictureSize(width, height);

    std::weak_ptr<Device> weakDevice = device;
    std::weak_ptr<RemoteDisplayService> weak = weak_from_this();
    viewer->onPointer = [weakDevice](const std::string& phase, double x, double y) {
        if (auto d = weakDevice.lock()) d->send(DataPacket(inputType, {{"phase", phase}, {"x", x}, {"y", y}}));
    };
    viewer->onScroll = [weakDevice](double dx, double dy) {
        if (auto d = weakDevice.lock()) d->send(DataPacket(inputType, {{"scrollX", dx}, {"scrollY", dy}}));
    };
    viewer->onKey = [weakDevice](const ViewerKey& key) {
        if (auto d = weakDevice.lock()) d->send(keyPacket(key));
    };
    viewer->onKeyframeNeeded = [weakDevice] {
        if (auto d = weakDevice.lock()) d->send(DataPacket(displayType, {{"keyframeRequest", true}}));
    };
    auto queue = env_.queue;
    // Deferred, so it may run after a new viewer of the device opened: it ends only its own.
    std::weak_ptr<RemoteViewer> weakViewer = viewer;
    viewer->onClosed = [weak, queue, weakViewer](const std::string& id) {
        queue->post([weak, weakViewer, id] {
            auto self = weak.lock();
            auto closed = weakViewer.lock();
            if (self && closed && self->viewer(id) == closed) self->stopViewing(id, true, "viewer window closed");
        });
    };
    viewer->onRelayEnded = [weak](const std::string& id, const std::string& reason) {
        if (auto self = weak.lock()) self->stopViewing(id, true, reason);
    };

    const bool computer = device->type() == DeviceType::Desktop || device->type() == DeviceType::Laptop;
    viewer->setTouchMode(!computer);
    if (computer) {
        viewer->openWindow(std::min(width, 1600), std::min(height, 1000));
    } else {
        viewer->openWindow(420, 210);
    }

    viewerSessions_[deviceId] = viewer;
    updateBluetoothPause();
    updateKeepalive();
    refreshPanels();
    RemoteDisplaySessions::insert(deviceId);
    ActivityLog::record("Viewing " + name + "'s desktop", ActivityLog::Kind::success);

    std::optional<std::string> token;
    if (relay && !lan) {
        token = newRelayToken();
        viewer->useRelayChannel(*token);
        log().info("Viewer video will tunnel through the relay for {}", deviceId);
    } else {
        viewer->setInputRate(240);
        // Video is taken only from the device's own LAN addresses; without one, from the first
        // sender that streams.
        std::vector<std::string> sources;
        for (const auto& connection : device->connections()) {
            if (connection->transportKind() != Connection::TransportKind::lan) continue;
            if (auto host = remote_display::ipv4Host(connection->peerAddress())) sources.push_back(*host);
        }
        viewer->setAllowedSources(sources);
    }
    const std::string hostName = env_.hostName ? env_.hostName() : std::string("Orbilane");
    device->send(viewerRequest(*env_.defaults, hostName.empty() ? "Orbilane" : hostName, viewer->boundPort(),
                               viewer->addresses(), token));
    log().info("Asked {} for its desktop, listening on {}", deviceId, viewer->boundPort());
    startViewerWatchdog(deviceId, name, viewer);
}

void RemoteDisplayService::stopViewing(const std::string& deviceId, bool notifyPeer, const std::string& reason) {
    auto it = viewerSessions_.find(deviceId);
    if (it == viewerSessions_.end()) return;
    auto viewer = std::move(it->second);
    viewerSessions_.erase(it);
    if (!sessions_.count(deviceId)) RemoteDisplaySessions::remove(deviceId);
    log().info("Viewer session for {} ended: {} (frames {}, packets {})", deviceId, reason, viewer->framesCompleted(),
               viewer->packetsReceived());
    const std::uint16_t port = viewer->relayChannelToken() ? 0 : viewer->boundPort();
    viewer->stop();
    updateBluetoothPause();
    updateKeepalive();
    refreshPanels();
    auto device = this->device(deviceId);
    if (notifyPeer && device) device->send(DataPacket(displayType, {{"ready", false}}));
    const std::string name = device ? plainName(device->name()) : deviceId;
    if (port != 0) {
        if (env_.probeLingeringStream) {
            env_.probeLingeringStream(port, name);
        } else {
            // Probes that ended are joined here; the rest when the service goes.
            std::erase_if(probes_, [](Probe& probe) {
                if (!*probe.done) return false;
                probe.thread.join();
                return true;
            });
            auto done = std::make_shared<std::atomic<bool>>(false);
            probes_.push_back({std::thread([this, port, name, done] {
                                   probeForLingeringStream(port, name, &stopProbes_);
                                   *done = true;
                               }),
                               done});
        }
    }
    ActivityLog::record("Stopped viewing the desktop", ActivityLog::Kind::info);
}

// Ticks once a second until video plays; each viewer has its own, so a viewer reopened
// within a tick is judged from its own start.
void RemoteDisplayService::startViewerWatchdog(const std::string& deviceId, const std::string& deviceName,
                                               const std::shared_ptr<RemoteViewer>& viewer) {
    struct Watch {
        std::function<void()> tick;
    };
    const auto started = env_.queue->now();
    std::weak_ptr<RemoteDisplayService> weak = weak_from_this();
    std::weak_ptr<RemoteViewer> weakViewer = viewer;
    auto watch = std::make_shared<Watch>();
    std::weak_ptr<Watch> weakWatch = watch;
    watch->tick = [weak, weakViewer, weakWatch, deviceId, deviceName, started] {
        auto self = weak.lock();
        auto viewer = weakViewer.lock();
        if (!self || !viewer || self->viewer(deviceId) != viewer) return;
        if (viewer->framesCompleted() > 0) return;
        const auto elapsed = self->env_.queue->now() - started;
        std::optional<std::string> status;
        if (viewer->packetsReceived() == 0 && elapsed > self->viewerSilence_) {
            status = "No video arrived from " + deviceName;
        } else if (elapsed > self->viewerUndecodable_) {
            status = "The video could not be decoded";
        }
        if (!status) {
            auto watch = weakWatch.lock();
            if (watch) {
                self->env_.queue->postAfter(std::chrono::seconds(1), [watch] { watch->tick(); });
            }
            return;
        }
        viewer->showStatus(*status);
        self->env_.queue->postAfter(watchdogCloseDelay, [weak, weakViewer, deviceId] {
            auto self = weak.lock();
            auto viewer = weakViewer.lock();
            if (self && viewer && self->viewer(deviceId) == viewer) self->stopViewing(deviceId, true, "watchdog");
        });
    };
    // The pending tick holds the watch; the watch's tick holds itself only weakly.
    env_.queue->postAfter(std::chrono::seconds(1), [watch] { watch->tick(); });
}

RemoteDisplayService::RemoteCursor RemoteDisplayService::readCursor(const DataPacket& packet) {
    RemoteCursor cursor;
    const Json& body = packet.body;
    if (!body.is_object()) return cursor;
    if (auto text = body.find("cursorImage"); text != body.end() && text->is_string()) {
        cursor.image = fromBase64(text->get_ref<const std::string&>());
    }
    if (cursor.image) {
        cursor.hotX = finiteNumber(body, "cursorHotX");
        cursor.hotY = finiteNumber(body, "cursorHotY");
    }
    if (auto flag = body.find("cursorVisible"); flag != body.end() && flag->is_boolean()) cursor.visible = flag->get<bool>();
    return cursor;
}

void RemoteDisplayService::applyRemoteCursor(const DataPacket& packet, const std::string& deviceId) {
    auto viewer = this->viewer(deviceId);
    if (!viewer) return;
    auto cursor = readCursor(packet);
    viewer->applyRemoteCursor(std::move(cursor.image), cursor.hotX, cursor.hotY, cursor.visible);
}

void RemoteDisplayService::probeForLingeringStream(std::uint16_t port, const std::string& deviceName,
                                                   const std::atomic<bool>* stop) {
    if (port == 0) return;
    auto stopped = [stop] { return stop && stop->load(); };
    for (int i = 0; i < 10 && !stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stopped()) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    std::int64_t datagrams = 0, bytes = 0;
    std::uint8_t buffer[2048];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        if (stopped()) {
            ::close(fd);
            return;
        }
        const auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            ++datagrams;
            bytes += got;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ::close(fd);
    if (datagrams == 0) {
        log().info("No lingering stream on the vacated viewer port for {}", deviceName);
        return;
    }
    log().error("Lingering stream: {} datagrams ({} KiB) arrived in the 5s after the viewer for {} closed — the peer "
                "did not stop streaming",
                datagrams, bytes / 1024, deviceName);
    ActivityLog::record(deviceName + " kept streaming after the viewer closed", ActivityLog::Kind::warn);
}

}  // namespace orbilane
