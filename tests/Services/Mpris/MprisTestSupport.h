#pragma once
// A media-control service over fakes: devices on fake links, a recording now-playing entry,
// the in-memory command center, album-art folders of the test's own on a fixed clock, and a
// loader that takes files starting with "PNG".

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "FakePayloadDownload.h"
#include "RecordingNowPlayingCenter.h"
#include "Services/Mpris/MPRISService.h"
#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace orbilane::testing {

inline std::optional<NowPlayingArtwork> loadFakeArt(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(3, '\0');
    if (!in.read(head.data(), 3) || head != "PNG") return std::nullopt;
    return NowPlayingArtwork{file, 64, 32};
}

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct MprisServiceFixture : ::testing::Test {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = makeConfiguration();
    std::filesystem::path dir = freshTestDirectory("mpris");
    // Fixed during a test, near the real time so that files written now count as new.
    std::chrono::system_clock::time_point now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string seconds = std::to_string(std::chrono::system_clock::to_time_t(now));
    AlbumArtLimits limits;
    std::shared_ptr<RecordingNowPlayingCenter> center = std::make_shared<RecordingNowPlayingCenter>();
    std::shared_ptr<RemoteCommandCenter> commands = std::make_shared<RemoteCommandCenter>();
    std::shared_ptr<MPRISService> service;
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::map<std::string, std::shared_ptr<FakeLink>> links;  // by device id

    void SetUp() override { start(); }

    // (Re)makes the service over the same folders, as a restart does.
    void start() {
        AlbumArtFiles::Options options;
        options.tempDirectory = dir / "temp";
        options.cacheDirectory = dir / "cache" / "org.zentrovia.mpris";
        options.limits = limits;
        options.clock = [this] { return now; };
        MPRISService::Environment environment;
        environment.nowPlaying = center;
        environment.commands = commands;
        environment.loadArt = loadFakeArt;
        environment.files = std::make_shared<AlbumArtFiles>(options);
        environment.maintenanceQueue = queue;
        service = MPRISService::create(std::move(environment));
        // A restart keeps the first in the manager: services are never taken out.
        if (services->services().empty()) services->add(service);
        queue->runPending();
    }

    std::shared_ptr<Device> connect(const std::string& name, bool paired = true) {
        Peer peer;
        peer.name = name;
        peer.incoming = {"kdeconnect.mpris", "kdeconnect.mpris.request"};
        storePeer(*host, peer.id(), peer.certificate(), paired);
        auto link = FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate());
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, link);
        queue->runPending();
        auto device = manager->device(peer.id());
        links[device->id()] = link;
        return device;
    }

    void receive(const std::shared_ptr<Device>& device, Json body,
                 std::shared_ptr<PayloadDownload> download = nullptr) {
        DataPacket packet("kdeconnect.mpris", std::move(body));
        packet.downloadTask = std::move(download);
        EXPECT_TRUE(service->handleDataPacket(packet, device, nullptr));
        queue->runPending();
    }

    // The bodies sent to the device since the last call.
    std::vector<Json> sent(const std::shared_ptr<Device>& device) {
        std::vector<Json> bodies;
        auto& link = links.at(device->id());
        for (const auto& entry : link->sent) {
            EXPECT_EQ(entry.packet.type, "kdeconnect.mpris.request");
            bodies.push_back(entry.packet.body);
        }
        link->sent.clear();
        return bodies;
    }

    std::shared_ptr<PlayerRemote> player(const std::shared_ptr<Device>& device, const std::string& name) {
        auto found = service->players().find(device->id());
        if (found == service->players().end()) return nullptr;
        for (const auto& p : found->second) {
            if (p->identity() == name) return p;
        }
        return nullptr;
    }

    RemoteCommandStatus command(RemoteCommand which, std::optional<double> position = std::nullopt) {
        return commands->perform({which, position});
    }
};

}  // namespace orbilane::testing
