// A received line read as a media-player packet: every reader answers without throwing, a
// text it gives is the body's string exactly, a flag or number only comes from a value of that
// kind, and the file names made from the player and album-art texts stay plain names.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Services/Mpris/AlbumArtFiles.h"
#include "Services/Mpris/MprisPacket.h"

#include <set>
#include <string_view>

using namespace orbilane;

namespace {

void checkText(const DataPacket& packet, const char* key, const MprisPacket::Read<std::string>& read) {
    const auto found = packet.body.is_object() ? packet.body.find(key) : packet.body.end();
    if (!packet.body.is_object() || found == packet.body.end()) {
        FUZZ_CHECK(read && !*read);
    } else if (found->is_string()) {
        FUZZ_CHECK(read && *read && **read == found->get<std::string>());
    } else {
        FUZZ_CHECK(!read);
    }
}

template <class T>
void checkKind(const DataPacket& packet, const char* key, const MprisPacket::Read<T>& read) {
    const auto found = packet.body.is_object() ? packet.body.find(key) : packet.body.end();
    if (!packet.body.is_object() || found == packet.body.end()) {
        FUZZ_CHECK(read && !*read);
    } else if (read) {
        FUZZ_CHECK(*read && (found->is_number() || found->is_boolean()));
    }
}

void checkName(const std::string& player) {
    const auto name = AlbumArtFiles::safeName(player, 96);
    FUZZ_CHECK(name.size() <= 96);
    FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    auto player = MprisPacket::getPlayer(*packet);
    if (packet->type != MprisPacket::type && packet->type != MprisPacket::requestType) {
        FUZZ_CHECK(!player && player.error() == MprisError::wrongType);
        return 0;
    }
    checkText(*packet, "player", player);
    checkText(*packet, "albumArtUrl", MprisPacket::getAlbumArtUrl(*packet));
    checkText(*packet, "artist", MprisPacket::getArtist(*packet));
    checkText(*packet, "title", MprisPacket::getTitle(*packet));
    checkText(*packet, "album", MprisPacket::getAlbum(*packet));
    checkKind(*packet, "isPlaying", MprisPacket::getIsPlaying(*packet));
    checkKind(*packet, "transferringAlbumArt", MprisPacket::getTransferringAlbumArt(*packet));
    checkKind(*packet, "canPause", MprisPacket::getCanPause(*packet));
    checkKind(*packet, "canPlay", MprisPacket::getCanPlay(*packet));
    checkKind(*packet, "canGoNext", MprisPacket::getCanGoNext(*packet));
    checkKind(*packet, "canGoPrevious", MprisPacket::getCanGoPrevious(*packet));
    checkKind(*packet, "pos", MprisPacket::getPosition(*packet));
    checkKind(*packet, "length", MprisPacket::getLength(*packet));
    checkKind(*packet, "volume", MprisPacket::getVolume(*packet));
    if (auto list = MprisPacket::getPlayerList(*packet); list && *list) {
        for (const auto& name : **list) checkName(name);
    }
    if (player && *player) checkName(**player);
    if (auto url = MprisPacket::getAlbumArtUrl(*packet); url && *url) {
        static const std::set<std::string> allowed{"png", "jpg", "jpeg", "gif", "webp"};
        FUZZ_CHECK(allowed.count(AlbumArtFiles::extensionFor(**url)) == 1);
    }
    return 0;
}
