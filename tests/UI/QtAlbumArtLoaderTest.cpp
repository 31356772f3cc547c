// Album art counts as a picture only when Qt reads it, whatever its file name says.

#include "UI/QtAlbumArtLoader.h"

#include "TestDirectory.h"

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

namespace orbilane {
namespace {

TEST(QtAlbumArtLoaderTest, ReadsPicturesByContentOnly) {
    const auto dir = testing::freshTestDirectory("album-art-loader");
    QImage image(5, 3, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    const auto jpegNamedPng = dir / "cover.png";
    ASSERT_TRUE(image.save(QString::fromStdString(jpegNamedPng.string()), "JPEG"));
    auto loaded = loadAlbumArtWithQt(jpegNamedPng);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->file, jpegNamedPng);
    EXPECT_EQ(loaded->width, 5);
    EXPECT_EQ(loaded->height, 3);

    const auto text = dir / "text.png";
    { std::ofstream(text) << "not a picture"; }
    EXPECT_FALSE(loadAlbumArtWithQt(text));
    EXPECT_FALSE(loadAlbumArtWithQt(dir / "missing.png"));
}

}  // namespace
}  // namespace orbilane
