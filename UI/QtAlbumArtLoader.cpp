#include "UI/QtAlbumArtLoader.h"

#include <QImageReader>
#include <QString>

namespace orbilane {

std::optional<NowPlayingArtwork> loadAlbumArtWithQt(const std::filesystem::path& file) {
    QImageReader reader(QString::fromStdString(file.string()));
    // The image reads by its content; the extension of a cache copy says nothing.
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return NowPlayingArtwork{file, static_cast<double>(image.width()), static_cast<double>(image.height())};
}

}  // namespace orbilane
