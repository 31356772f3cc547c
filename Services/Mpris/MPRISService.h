#pragma once
// Mirrors the media players of paired phones in the desktop's one now-playing entry, with
// album art fetched from the phone once and cached, and turns the desktop's remote commands
// (media keys, MPRIS2 calls) into requests for the active player. Main thread; the cache
// maintenance at start runs on a queue of its own.

#include "Core/Devices/Service.h"
#include "Core/Packets/PayloadDownload.h"
#include "Platform/MainQueue.h"
#include "Platform/NowPlayingCenter.h"
#include "Platform/RemoteCommandCenter.h"
#include "Services/Mpris/AlbumArtFiles.h"
#include "Services/Mpris/MprisPacket.h"
#include "Services/Mpris/PlayerRemote.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class MPRISService final : public Service,
                           public PayloadDownloadDelegate,
                           public std::enable_shared_from_this<MPRISService> {
    struct Passkey {};

public:
    struct Environment {
        std::shared_ptr<NowPlayingCenter> nowPlaying;
        std::shared_ptr<RemoteCommandCenter> commands;
        // Null: sniffAlbumArt.
        AlbumArtLoader loadArt;
        // Null: the private temporary folder and the user's cache (AlbumArtFiles).
        std::shared_ptr<AlbumArtFiles> files;
        // Where the cache maintenance runs; null: a serial queue of its own.
        std::shared_ptr<MainQueue> maintenanceQueue;
    };

    // One download under way.
    struct DownloadInfo {
        std::shared_ptr<PayloadDownload> task;
        std::optional<std::string> fileHash;
        std::string playerIdentity;
        std::string albumArtUrl;
        std::filesystem::path partFile;
        std::shared_ptr<Device> device;
    };

    // Installs the command handlers and queues the cache maintenance.
    static std::shared_ptr<MPRISService> create(Environment environment);
    MPRISService(Passkey, Environment environment);

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>& device) override;
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;
    void downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) override;

    // SHA-256 of the URL's UTF-8 bytes, 64 lower-case hexadecimal digits.
    static std::string getHashForAlbumArt(const std::string& albumArtUrl);

    const std::map<std::string, std::vector<std::shared_ptr<PlayerRemote>>>& players() const { return players_; }
    const std::shared_ptr<PlayerRemote>& lastActivePlayer() const { return lastActivePlayer_; }
    const std::vector<DownloadInfo>& albumArtDownloadInfos() const { return downloads_; }
    const std::shared_ptr<AlbumArtFiles>& files() const { return files_; }
    // The last active player while it is listed, else the first playing one (remembered), else
    // the first one.
    std::shared_ptr<PlayerRemote> findActivePlayer();

    void sendCommand(const PlayerRemote& player, const std::string& word);
    void sendSetPositionCommand(const PlayerRemote& player, std::int64_t seconds);

private:
    void setupCommandCenter();
    void updateCommandCenterForActivePlayer(const PlayerRemote& player);
    void handlePlayerList(const std::vector<std::string>& names, const std::shared_ptr<Device>& device);
    void handlePlayerUpdate(const std::string& name, const DataPacket& packet, const std::shared_ptr<Device>& device);
    void handleAlbumArtTransfer(const std::string& player, const std::string& albumArtUrl,
                                const std::shared_ptr<PayloadDownload>& task, const std::shared_ptr<Device>& device);
    void requestAlbumArt(const std::string& player, const std::string& albumArtUrl,
                         const std::shared_ptr<Device>& device);
    std::shared_ptr<PlayerRemote> findPlayer(const std::string& deviceId, const std::string& name) const;
    RemoteCommandStatus performCommand(const std::string& word, bool (*allowed)(const PlayerState&));
    RemoteCommandStatus changePlaybackPosition(const RemoteCommandEvent& event);

    Environment environment_;
    std::shared_ptr<AlbumArtFiles> files_;
    std::vector<DownloadInfo> downloads_;
    std::map<std::string, std::vector<std::shared_ptr<PlayerRemote>>> players_;
    std::shared_ptr<PlayerRemote> lastActivePlayer_;
};

}  // namespace orbilane
