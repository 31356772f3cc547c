#include "Services/Mpris/MprisPacket.h"

#include "Core/Utils/Json.h"

#include <cmath>

namespace orbilane {

std::string toString(MprisError error) {
    static const char* const names[] = {
        "wrongType",     "invalidPlayer",        "invalidPlayerList", "invalidArtUrl",
        "invalidIsPlaying", "invalidCanPause",   "invalidCanPlay",    "invalidCanGoNext",
        "invalidCanGoPrevious", "invalidPosition", "invalidLength",   "invalidArtist",
        "invalidTitle",  "invalidAlbum",         "invalidVolume",     "invalidTransferringAlbumArt",
        "partFileRenameFailed",
    };
    const auto code = static_cast<int>(error);
    return std::string(names[code]) + " (" + std::to_string(code) + ")";
}

namespace MprisPacket {

namespace {

// Finds the key after the type check; null when absent.
Result<const Json*, MprisError> find(const DataPacket& packet, const char* key) {
    if (packet.type != type && packet.type != requestType) return unexpected(MprisError::wrongType);
    if (!packet.body.is_object()) return static_cast<const Json*>(nullptr);
    auto found = packet.body.find(key);
    if (found == packet.body.end()) return static_cast<const Json*>(nullptr);
    return &*found;
}

template <class T, class Convert>
Read<T> read(const DataPacket& packet, const char* key, MprisError error, Convert convert) {
    auto found = find(packet, key);
    if (!found) return unexpected(found.error());
    if (!*found) return std::optional<T>();
    std::optional<T> value = convert(**found);
    if (!value) return unexpected(error);
    return value;
}

Read<std::string> readString(const DataPacket& packet, const char* key, MprisError error) {
    return read<std::string>(packet, key, error, [](const Json& value) -> std::optional<std::string> {
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    });
}

Read<bool> readBool(const DataPacket& packet, const char* key, MprisError error) {
    return read<bool>(packet, key, error, [](const Json& value) -> std::optional<bool> {
        if (value.is_boolean()) return value.get<bool>();
        if (!value.is_number()) return std::nullopt;
        auto number = jsonNumber(value);
        if (!number) return std::nullopt;
        if (value.is_number_float()) {
            const double d = value.get<double>();
            if (d == 1.0) return true;
            if (d == 0.0) return false;
            return std::nullopt;
        }
        auto whole = number->integerPart();
        if (whole == 1) return true;
        if (whole == 0) return false;
        return std::nullopt;
    });
}

Read<std::int64_t> readInteger(const DataPacket& packet, const char* key, MprisError error) {
    return read<std::int64_t>(packet, key, error, [](const Json& value) -> std::optional<std::int64_t> {
        auto number = jsonNumber(value);
        if (!number) return std::nullopt;
        if (value.is_number_float()) {
            const double d = value.get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        }
        return number->integerPart();
    });
}

}  // namespace

Read<std::vector<std::string>> getPlayerList(const DataPacket& packet) {
    return read<std::vector<std::string>>(
        packet, "playerList", MprisError::invalidPlayerList,
        [](const Json& value) -> std::optional<std::vector<std::string>> {
            if (!value.is_array()) return std::nullopt;
            std::vector<std::string> names;
            names.reserve(value.size());
            for (const auto& item : value) {
                if (!item.is_string()) return std::nullopt;
                names.push_back(item.get<std::string>());
            }
            return names;
        });
}

Read<std::string> getPlayer(const DataPacket& p) { return readString(p, "player", MprisError::invalidPlayer); }
Read<std::string> getAlbumArtUrl(const DataPacket& p) { return readString(p, "albumArtUrl", MprisError::invalidArtUrl); }
Read<std::string> getArtist(const DataPacket& p) { return readString(p, "artist", MprisError::invalidArtist); }
Read<std::string> getTitle(const DataPacket& p) { return readString(p, "title", MprisError::invalidTitle); }
Read<std::string> getAlbum(const DataPacket& p) { return readString(p, "album", MprisError::invalidAlbum); }
Read<bool> getTransferringAlbumArt(const DataPacket& p) {
    return readBool(p, "transferringAlbumArt", MprisError::invalidTransferringAlbumArt);
}
Read<bool> getIsPlaying(const DataPacket& p) { return readBool(p, "isPlaying", MprisError::invalidIsPlaying); }
Read<bool> getCanPause(const DataPacket& p) { return readBool(p, "canPause", MprisError::invalidCanPause); }
Read<bool> getCanPlay(const DataPacket& p) { return readBool(p, "canPlay", MprisError::invalidCanPlay); }
Read<bool> getCanGoNext(const DataPacket& p) { return readBool(p, "canGoNext", MprisError::invalidCanGoNext); }
Read<bool> getCanGoPrevious(const DataPacket& p) {
    return readBool(p, "canGoPrevious", MprisError::invalidCanGoPrevious);
}
Read<std::int64_t> getPosition(const DataPacket& p) { return readInteger(p, "pos", MprisError::invalidPosition); }
Read<std::int64_t> getLength(const DataPacket& p) { return readInteger(p, "length", MprisError::invalidLength); }
Read<std::int64_t> getVolume(const DataPacket& p) { return readInteger(p, "volume", MprisError::invalidVolume); }

DataPacket requestPlayerList() { return DataPacket(requestType, Json{{"requestPlayerList", true}}); }

DataPacket requestNowPlaying(const std::string& player) {
    return DataPacket(requestType, Json{{"player", player}, {"requestNowPlaying", true}, {"requestVolume", true}});
}

DataPacket requestAlbumArt(const std::string& player, const std::string& albumArtUrl) {
    return DataPacket(requestType, Json{{"player", player}, {"albumArtUrl", albumArtUrl}});
}

DataPacket action(const std::string& player, const std::string& word) {
    return DataPacket(requestType, Json{{"player", player}, {"action", word}});
}

DataPacket setPosition(const std::string& player, std::int64_t milliseconds) {
    return DataPacket(requestType, Json{{"player", player}, {"SetPosition", milliseconds}});
}

}  // namespace MprisPacket

}  // namespace orbilane
