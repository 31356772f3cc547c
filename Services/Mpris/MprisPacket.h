#pragma once
// "kdeconnect.mpris" from the phone (its players and their state) and the
// "kdeconnect.mpris.request" bodies we send back. Each reader gives none for an absent key and
// an error for a value of the wrong JSON type; JSON null is of the wrong type.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

// The case number is the code shown in the log.
enum class MprisError {
    wrongType,
    invalidPlayer,
    invalidPlayerList,
    invalidArtUrl,
    invalidIsPlaying,
    invalidCanPause,
    invalidCanPlay,
    invalidCanGoNext,
    invalidCanGoPrevious,
    invalidPosition,
    invalidLength,
    invalidArtist,
    invalidTitle,
    invalidAlbum,
    invalidVolume,
    invalidTransferringAlbumArt,
    partFileRenameFailed,
};

// "invalidPlayer (1)".
std::string toString(MprisError error);

namespace MprisPacket {

inline constexpr const char* type = "kdeconnect.mpris";
inline constexpr const char* requestType = "kdeconnect.mpris.request";

template <class T>
using Read = Result<std::optional<T>, MprisError>;

// An array whose elements are all strings.
Read<std::vector<std::string>> getPlayerList(const DataPacket& packet);
Read<std::string> getPlayer(const DataPacket& packet);
Read<std::string> getAlbumArtUrl(const DataPacket& packet);
Read<std::string> getArtist(const DataPacket& packet);
Read<std::string> getTitle(const DataPacket& packet);
Read<std::string> getAlbum(const DataPacket& packet);
// JSON true or false, or a number equal to 1 or 0.
Read<bool> getTransferringAlbumArt(const DataPacket& packet);
Read<bool> getIsPlaying(const DataPacket& packet);
Read<bool> getCanPause(const DataPacket& packet);
Read<bool> getCanPlay(const DataPacket& packet);
Read<bool> getCanGoNext(const DataPacket& packet);
Read<bool> getCanGoPrevious(const DataPacket& packet);
// A number with a whole value that fits int64 (5.0 counts, 5.5 does not).
Read<std::int64_t> getPosition(const DataPacket& packet);
Read<std::int64_t> getLength(const DataPacket& packet);
Read<std::int64_t> getVolume(const DataPacket& packet);

DataPacket requestPlayerList();
DataPacket requestNowPlaying(const std::string& player);
DataPacket requestAlbumArt(const std::string& player, const std::string& albumArtUrl);
// "Pause", "Play", "PlayPause", "Next" or "Previous".
DataPacket action(const std::string& player, const std::string& word);
DataPacket setPosition(const std::string& player, std::int64_t milliseconds);

}  // namespace MprisPacket

}  // namespace orbilane
