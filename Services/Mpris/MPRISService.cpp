#include "Services/Mpris/MPRISService.h"

#include "Core/Devices/Device.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Utils/Json.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Platform/SerialQueue.h"
#include "Services/KnownServices.h"

#include <cmath>
#include <limits>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.mpris");
    return known;
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

// Reads every state key of an update, each falling back to the player's value.
Result<PlayerState, MprisError> readState(const DataPacket& packet, const PlayerState& current,
                                          std::optional<std::string>& albumArtUrl) {
    PlayerState state = current;
#define ORBILANE_MPRIS_READ(field, reader)          \
    {                                              \
        auto read = MprisPacket::reader(packet);   \
        if (!read) return unexpected(read.error()); \
        if (*read) state.field = **read;           \
    }
    ORBILANE_MPRIS_READ(isPlaying, getIsPlaying)
    ORBILANE_MPRIS_READ(position, getPosition)
    ORBILANE_MPRIS_READ(artist, getArtist)
    ORBILANE_MPRIS_READ(title, getTitle)
    ORBILANE_MPRIS_READ(album, getAlbum)
    ORBILANE_MPRIS_READ(length, getLength)
    {
        auto read = MprisPacket::getAlbumArtUrl(packet);
        if (!read) return unexpected(read.error());
        albumArtUrl = *read;
    }
    ORBILANE_MPRIS_READ(volume, getVolume)
    ORBILANE_MPRIS_READ(canPause, getCanPause)
    ORBILANE_MPRIS_READ(canPlay, getCanPlay)
    ORBILANE_MPRIS_READ(canGoNext, getCanGoNext)
    ORBILANE_MPRIS_READ(canGoPrevious, getCanGoPrevious)
#undef ORBILANE_MPRIS_READ
    return state;
}

std::shared_ptr<AlbumArtFiles> defaultFiles() {
    AlbumArtFiles::Options options;
    auto temp = AlbumArtFiles::makeTempDirectory();
    if (!temp) Logger::services().error("MPRIS::No private folder for album art; art is not fetched");
    options.tempDirectory = temp.value_or(std::filesystem::path());
    options.cacheDirectory = AlbumArtFiles::defaultCacheDirectory();
    return std::make_shared<AlbumArtFiles>(std::move(options));
}

}  // namespace

std::shared_ptr<MPRISService> MPRISService::create(Environment environment) {
    auto service = std::make_shared<MPRISService>(Passkey{}, std::move(environment));
    service->setupCommandCenter();
    // Before any transfer can start: what earlier runs left goes.
    service->files_->emptyTempDirectory();
    // Only the files go to the other queue: the service itself stays on the main thread.
    service->environment_.maintenanceQueue->post([files = service->files_] {
        files->pruneCache();
        files->cacheStats();
    });
    return service;
}

MPRISService::MPRISService(Passkey, Environment environment) : environment_(std::move(environment)) {
    if (!environment_.loadArt) environment_.loadArt = sniffAlbumArt;
    files_ = environment_.files ? environment_.files : defaultFiles();
    if (!environment_.maintenanceQueue) environment_.maintenanceQueue = std::make_shared<SerialQueue>("MPRIS cache");
}

std::string MPRISService::id() const { return descriptor().serviceId; }
const std::set<std::string>& MPRISService::incomingCapabilities() const { return descriptor().incomingCapabilities; }
const std::set<std::string>& MPRISService::outgoingCapabilities() const { return descriptor().outgoingCapabilities; }

std::string MPRISService::getHashForAlbumArt(const std::string& albumArtUrl) {
    return StableHashing::sha256(albumArtUrl);
}

// ---- Packets

bool MPRISService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                    const std::shared_ptr<Connection>&) {
    if (packet.type != MprisPacket::type) return false;
    // Not the whole packet: a peer's packet may be long, and is written out before the level is checked.
    Logger::services().debug("MPRIS::handleDataPacket(id {} fromDevice:<{}>)", packet.id, device->description());
    auto fail = [](MprisError error) {
        Logger::services().error("MPRIS::Error handling MPRIS packet: {}", toString(error));
        return true;
    };
    auto list = MprisPacket::getPlayerList(packet);
    if (!list) return fail(list.error());
    if (*list) {
        handlePlayerList(**list, device);
        return true;
    }
    auto player = MprisPacket::getPlayer(packet);
    if (!player) return fail(player.error());
    if (!*player) return true;
    auto transferring = MprisPacket::getTransferringAlbumArt(packet);
    if (!transferring) return fail(transferring.error());
    if (*transferring && **transferring) {
        auto url = MprisPacket::getAlbumArtUrl(packet);
        if (!url) return fail(url.error());
        if (*url) {
            if (packet.downloadTask) {
                handleAlbumArtTransfer(**player, **url, packet.downloadTask, device);
                return true;
            }
            if (packet.payload) return true;
        }
    }
    handlePlayerUpdate(**player, packet, device);
    return true;
}

void MPRISService::handlePlayerList(const std::vector<std::string>& names, const std::shared_ptr<Device>& device) {
    Logger::services().debug("MPRIS::Handle player list {} from device {}", peerText(quotedList(names), 512),
                             peerText(device->name()));
    std::vector<std::shared_ptr<PlayerRemote>> kept;
    if (auto found = players_.find(device->id()); found != players_.end()) {
        for (const auto& player : found->second) {
            if (std::find(names.begin(), names.end(), player->identity()) != names.end()) {
                kept.push_back(player);
            } else {
                player->cleanup();
            }
        }
    }
    std::vector<std::shared_ptr<PlayerRemote>> list;
    list.reserve(names.size());
    for (const auto& name : names) {
        auto known = std::find_if(kept.begin(), kept.end(), [&](const auto& p) { return p->identity() == name; });
        list.push_back(known != kept.end() ? *known
                                           : std::make_shared<PlayerRemote>(device, name, environment_.nowPlaying,
                                                                            environment_.loadArt));
        device->send(MprisPacket::requestNowPlaying(name));
    }
    players_[device->id()] = std::move(list);
}

std::shared_ptr<PlayerRemote> MPRISService::findPlayer(const std::string& deviceId, const std::string& name) const {
    auto found = players_.find(deviceId);
    if (found == players_.end()) return nullptr;
    for (const auto& player : found->second) {
        if (player->identity() == name) return player;
    }
    return nullptr;
}

void MPRISService::handlePlayerUpdate(const std::string& name, const DataPacket& packet,
                                      const std::shared_ptr<Device>& device) {
    Logger::services().debug("MPRIS::Handle player update for {} from device {}", peerText(name), peerText(device->name()));
    auto player = findPlayer(device->id(), name);
    if (!player) return;
    std::optional<std::string> albumArtUrl;
    auto state = readState(packet, player->state(), albumArtUrl);
    if (!state) {
        Logger::services().error("MPRIS::Error parsing player update: {}", toString(state.error()));
        return;
    }
    player->update(*state);
    if (state->isPlaying) {
        Logger::services().debug("MPRIS::handlePlayerUpdate - setting lastActivePlayer to: {}", peerText(name));
        lastActivePlayer_ = player;
    }

    // An absent URL clears the art: a track without art is reported exactly so.
    if (!albumArtUrl) {
        if (player->albumArtUrl()) {
            Logger::services().debug("MPRIS::Album art cleared for {}", peerText(name));
            player->setAlbumArtUrl(std::nullopt);
            player->clearAlbumArtImage();
            player->updateNowPlayingInfo();
        }
    } else if (albumArtUrl != player->albumArtUrl()) {
        Logger::services().debug("MPRIS::Album art URL changed for {}: {}", peerText(name), peerText(*albumArtUrl));
        player->setAlbumArtUrl(albumArtUrl);
        bool served = false;
        if (auto cached = files_->cachedArt(getHashForAlbumArt(*albumArtUrl))) {
            Logger::services().debug("MPRIS::Using cached album art for {}", peerText(name));
            auto copy = files_->copyFromCache(*cached, name);
            if (copy) {
                player->updateAlbumArt(*copy);
                served = true;
            } else {
                Logger::services().error("MPRIS::Failed to use cached album art: {}", copy.error());
            }
        }
        if (!served) requestAlbumArt(name, *albumArtUrl, device);
    }

    updateCommandCenterForActivePlayer(*player);

    if (state->isPlaying) {
        // The others stop quietly and this player writes the entry last, so that the entry
        // shows the one playing, not the last one stopped.
        bool markedAny = false;
        for (const auto& [deviceId, list] : players_) {
            for (const auto& other : list) {
                if (other == player || !other->isPlaying()) continue;
                Logger::services().debug("MPRIS::handlePlayerUpdate - marking {} as not playing", other->identity());
                other->setIsPlayingQuietly(false);
                markedAny = true;
            }
        }
        if (markedAny || !player->entryShowsThisPlayer()) player->updateNowPlayingInfo();
    }
}

void MPRISService::requestAlbumArt(const std::string& player, const std::string& albumArtUrl,
                                   const std::shared_ptr<Device>& device) {
    device->send(MprisPacket::requestAlbumArt(player, albumArtUrl));
}

// ---- Album art transfers

void MPRISService::handleAlbumArtTransfer(const std::string& player, const std::string& albumArtUrl,
                                          const std::shared_ptr<PayloadDownload>& task,
                                          const std::shared_ptr<Device>& device) {
    Logger::services().debug("MPRIS::Handle album art transfer for player {} from device {}", peerText(player), peerText(device->name()));
    Logger::services().debug("MPRIS::Starting album art download for player {} from {}", peerText(player), peerText(albumArtUrl));
    const std::string hash = getHashForAlbumArt(albumArtUrl);
    if (auto cached = files_->cachedArt(hash)) {
        Logger::services().debug("MPRIS::Found cached album art for hash {} at file://{}", hash, cached->string());
        auto copy = files_->copyFromCache(*cached, player);
        if (copy) {
            if (auto target = findPlayer(device->id(), player)) target->updateAlbumArt(*copy);
            task->close();
            return;
        }
        Logger::services().error("MPRIS::Failed to copy from cache: {}", copy.error());
    }
    for (const auto& info : downloads_) {
        if (info.albumArtUrl == albumArtUrl && info.playerIdentity == player) {
            Logger::services().debug("MPRIS::Album art download already in progress for {}", peerText(albumArtUrl));
            task->close();
            return;
        }
    }
    if (auto size = task->payloadSize(); size && *size > files_->limits().maxArtBytes) {
        Logger::services().error("MPRIS::Album art of {} bytes for {} passes the bound; not fetched", *size, peerText(player));
        task->close();
        return;
    }
    auto stream = files_->openPartFile();
    if (!stream) {
        Logger::services().error("MPRIS::Failed to create download stream for album art");
        task->close();
        return;
    }
    downloads_.push_back({task, hash, player, albumArtUrl, stream->path(), device});
    task->setDelegate(weak_from_this());
    task->start(stream);
    Logger::services().debug("MPRIS::Started download task for album art");
}

void MPRISService::downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) {
    Logger::services().debug("MPRIS::downloadTask finishedWithSuccess:<{}>", success);
    auto found = std::find_if(downloads_.begin(), downloads_.end(), [&](const auto& info) { return info.task == task; });
    if (found == downloads_.end()) {
        Logger::services().error("MPRIS::Download task not found in tracking list");
        return;
    }
    const DownloadInfo info = *found;
    downloads_.erase(found);
    if (!success) {
        Logger::services().error("MPRIS::Album art download failed for player {}", peerText(info.playerIdentity));
        files_->removeFile(info.partFile);
        return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(files_->now().time_since_epoch()).count();
    const std::string wanted = AlbumArtFiles::safeName(info.playerIdentity, files_->limits().maxNameBytes) +
                               "-albumart-" + std::to_string(seconds) + "." +
                               AlbumArtFiles::extensionFor(info.albumArtUrl);
    auto final = files_->renamePartFile(info.partFile, wanted);
    if (!final) {
        Logger::services().error("MPRIS::Error processing downloaded album art: {}", final.error());
        files_->removeFile(info.partFile);
        return;
    }
    Logger::services().debug("MPRIS::Album art downloaded to: {}", final->string());
    if (info.fileHash) {
        auto cached = files_->copyToCache(*final, *info.fileHash);
        if (cached) {
            Logger::services().debug("MPRIS::Album art cached with hash {} at {}", *info.fileHash, cached->string());
            environment_.maintenanceQueue->post([files = files_] { files->pruneCache(); });
        } else {
            Logger::services().error("MPRIS::Failed to cache album art: {}", cached.error());
        }
    }
    if (auto player = findPlayer(info.device->id(), info.playerIdentity)) {
        Logger::services().debug("MPRIS::Updating player {} with downloaded album art", player->identity());
        player->updateAlbumArt(*final);
    }
}

// ---- Service framework

void MPRISService::setup(const std::shared_ptr<Device>& device) { device->send(MprisPacket::requestPlayerList()); }

void MPRISService::cleanup(const std::shared_ptr<Device>& device) {
    if (auto found = players_.find(device->id()); found != players_.end()) {
        auto removed = std::move(found->second);
        players_.erase(found);
        for (const auto& player : removed) player->cleanup();
    }
    std::vector<DownloadInfo> kept;
    for (auto& info : downloads_) {
        if (info.device->id() != device->id()) {
            kept.push_back(std::move(info));
            continue;
        }
        Logger::services().debug("MPRIS::Cancelling album art download for device {}", peerText(device->name()));
        info.task->cancel();
        // A transfer cut short leaves no partial file behind.
        files_->removeFile(info.partFile);
    }
    downloads_ = std::move(kept);
}

std::vector<ServiceAction> MPRISService::actions(const std::shared_ptr<Device>& device) {
    if (!device->incomingCapabilities().count(MprisPacket::type) || device->pairingStatus() != PairingStatus::Paired) {
        return {};
    }
    return {{0, "setup", "Request Media Players", "Request available media players from the remote device",
             shared_from_this(), device}};
}

void MPRISService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId != 0 || device->pairingStatus() != PairingStatus::Paired) return;
    device->send(MprisPacket::requestPlayerList());
}

// ---- Remote commands

void MPRISService::sendCommand(const PlayerRemote& player, const std::string& word) {
    player.device()->send(MprisPacket::action(player.identity(), word));
}

void MPRISService::sendSetPositionCommand(const PlayerRemote& player, std::int64_t seconds) {
    const std::int64_t milliseconds = seconds * 1000;
    Logger::services().debug("MPRIS::sendSetPositionCommand() - player: {}, position: {}s -> {}ms", player.identity(),
                             seconds, milliseconds);
    player.device()->send(MprisPacket::setPosition(player.identity(), milliseconds));
}

void MPRISService::setupCommandCenter() {
    auto& center = *environment_.commands;
    for (auto command : {RemoteCommand::pause, RemoteCommand::play, RemoteCommand::stop,
                         RemoteCommand::togglePlayPause, RemoteCommand::nextTrack, RemoteCommand::previousTrack,
                         RemoteCommand::changePlaybackPosition}) {
        center.removeHandlers(command);
    }
    std::weak_ptr<MPRISService> weak = weak_from_this();
    auto bind = [&](RemoteCommand command, const char* word, bool (*allowed)(const PlayerState&)) {
        center.addHandler(command, [weak, word, allowed](const RemoteCommandEvent&) {
            auto self = weak.lock();
            if (!self) return RemoteCommandStatus::commandFailed;
            return self->performCommand(word, allowed);
        });
    };
    bind(RemoteCommand::pause, "Pause", nullptr);
    bind(RemoteCommand::play, "Play", nullptr);
    bind(RemoteCommand::togglePlayPause, "PlayPause", nullptr);
    bind(RemoteCommand::nextTrack, "Next", [](const PlayerState& s) { return s.canGoNext; });
    bind(RemoteCommand::previousTrack, "Previous", [](const PlayerState& s) { return s.canGoPrevious; });
    center.addHandler(RemoteCommand::changePlaybackPosition, [weak](const RemoteCommandEvent& event) {
        Logger::services().debug("MPRIS::changePlaybackPositionCommand triggered");
        auto self = weak.lock();
        if (!self) {
            Logger::services().debug("MPRIS::changePlaybackPositionCommand - no active player found");
            return RemoteCommandStatus::commandFailed;
        }
        return self->changePlaybackPosition(event);
    });
}

RemoteCommandStatus MPRISService::performCommand(const std::string& word, bool (*allowed)(const PlayerState&)) {
    auto player = findActivePlayer();
    if (!player) return RemoteCommandStatus::commandFailed;
    if (allowed && !allowed(player->state())) return RemoteCommandStatus::commandFailed;
    sendCommand(*player, word);
    return RemoteCommandStatus::success;
}

RemoteCommandStatus MPRISService::changePlaybackPosition(const RemoteCommandEvent& event) {
    auto player = findActivePlayer();
    if (!player) {
        Logger::services().debug("MPRIS::changePlaybackPositionCommand - no active player found");
        return RemoteCommandStatus::commandFailed;
    }
    if (event.command != RemoteCommand::changePlaybackPosition || !event.positionTime) {
        Logger::services().debug("MPRIS::changePlaybackPositionCommand - invalid event type");
        return RemoteCommandStatus::commandFailed;
    }
    // Whole seconds whose milliseconds fit int64; anything else would send a wrong position.
    constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    const auto whole = truncateToInt64(*event.positionTime);
    if (!whole || *whole > maxSeconds || *whole < -maxSeconds) {
        Logger::services().debug("MPRIS::changePlaybackPositionCommand - position out of range");
        return RemoteCommandStatus::commandFailed;
    }
    const std::int64_t seconds = *whole;
    Logger::services().debug("MPRIS::changePlaybackPositionCommand - activePlayer: {}, position: {}",
                             player->identity(), seconds);
    sendSetPositionCommand(*player, seconds);
    return RemoteCommandStatus::success;
}

void MPRISService::updateCommandCenterForActivePlayer(const PlayerRemote& player) {
    auto& center = *environment_.commands;
    const auto& s = player.state();
    center.setEnabled(RemoteCommand::pause, s.canPause);
    center.setEnabled(RemoteCommand::play, s.canPlay);
    center.setEnabled(RemoteCommand::togglePlayPause, s.canPause || s.canPlay);
    center.setEnabled(RemoteCommand::nextTrack, s.canGoNext);
    center.setEnabled(RemoteCommand::previousTrack, s.canGoPrevious);
    center.setEnabled(RemoteCommand::changePlaybackPosition, s.length > 0);
}

std::shared_ptr<PlayerRemote> MPRISService::findActivePlayer() {
    Logger::services().debug("MPRIS::findActivePlayer() called");
    if (lastActivePlayer_) {
        Logger::services().debug("MPRIS::findActivePlayer() - checking lastActivePlayer: {}",
                                 lastActivePlayer_->identity());
        auto found = players_.find(lastActivePlayer_->device()->id());
        if (found != players_.end() &&
            std::find(found->second.begin(), found->second.end(), lastActivePlayer_) != found->second.end()) {
            Logger::services().debug("MPRIS::findActivePlayer() - returning lastActivePlayer: {}",
                                     lastActivePlayer_->identity());
            return lastActivePlayer_;
        }
        Logger::services().debug("MPRIS::findActivePlayer() - lastActivePlayer no longer exists, clearing it");
        lastActivePlayer_.reset();
    }
    for (const auto& [deviceId, list] : players_) {
        for (const auto& player : list) {
            Logger::services().debug("MPRIS::findActivePlayer() - checking player: {}, isPlaying: {}",
                                     player->identity(), player->isPlaying());
            if (player->isPlaying()) {
                Logger::services().debug("MPRIS::findActivePlayer() - found playing player: {}", player->identity());
                lastActivePlayer_ = player;
                return player;
            }
        }
    }
    for (const auto& [deviceId, list] : players_) {
        if (list.empty()) continue;
        Logger::services().debug("MPRIS::findActivePlayer() - no playing player found, returning first player: {}",
                                 list.front()->identity());
        return list.front();
    }
    Logger::services().debug("MPRIS::findActivePlayer() - no players found, returning nil");
    return nullptr;
}

}  // namespace orbilane
