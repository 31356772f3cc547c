#pragma once
// Album art as the desktop shows it: a file counts as a picture only when Qt's image reader
// loads it.

#include "Platform/NowPlayingCenter.h"

#include <filesystem>
#include <optional>

namespace orbilane {

std::optional<NowPlayingArtwork> loadAlbumArtWithQt(const std::filesystem::path& file);

}  // namespace orbilane
