// Thumbnails: one download per URL however many ask, answers in request order, the cache and
// its bounds, failures that leave nothing behind, and pictures that must not be decoded.

#include "ManualMainQueue.h"
#include "OrbilaneFiles/ImageLoader.h"

#include <QBuffer>
#include <QImageWriter>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using testing::ManualMainQueue;

QByteArray encodedImage(int width, int height, const char* format,
                        QImageIOHandler::Transformations transformation = QImageIOHandler::TransformationNone) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setTransformation(transformation);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return bytes;
}

std::uint32_t crc32Of(const char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A small PNG whose header claims `side` × `side` pixels.
QByteArray hugePngHeader(std::uint32_t side) {
    QByteArray png = encodedImage(1, 1, "png");
    // Signature (8), IHDR length (4) and type (4), then width and height.
    for (int field = 0; field < 2; ++field) {
        for (int i = 0; i < 4; ++i) png[16 + field * 4 + i] = static_cast<char>((side >> (24 - 8 * i)) & 0xFF);
    }
    const std::uint32_t crc = crc32Of(png.constData() + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
    return png;
}

struct Answer {
    int order;
    std::optional<QImage> image;
    std::optional<ImageLoaderError> error;
};

class ImageLoaderTest : public ::testing::Test {
protected:
    void SetUp() override { loader_ = makeLoader({}); }

    std::shared_ptr<ImageLoader> makeLoader(ImageLoader::Limits limits) {
        ImageLoader::Source source;
        source.loadData = [this](const Url& url, ImageLoader::DataHandler handler) {
            requests_.emplace_back(url.string(), std::move(handler));
        };
        source.cancelLoad = [this](const Url& url) { cancels_.push_back(url.string()); };
        return ImageLoader::create(source, queue_, limits);
    }

    ImageLoader::Completion record() {
        return [this, order = int(answers_.size() + asked_++)](std::optional<QImage> image,
                                                               std::optional<ImageLoaderError> error) {
            answers_.push_back({order, std::move(image), std::move(error)});
        };
    }
    // Answers the oldest open download, then runs resizes and the main queue until quiet.
    void answer(std::optional<std::string> data, std::optional<FileError> error = std::nullopt) {
        ASSERT_FALSE(requests_.empty());
        auto handler = std::move(requests_.front().second);
        requests_.erase(requests_.begin());
        handler(std::move(data), std::move(error));
        settle();
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            if (loader_) loader_->waitForResizes();
            queue_->runPending();
        }
    }

    Url url(const std::string& name) const { return *Url::parse("sftp://kde@phone/DCIM/" + name); }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ImageLoader> loader_;
    std::vector<std::pair<std::string, ImageLoader::DataHandler>> requests_;
    std::vector<std::string> cancels_;
    std::vector<Answer> answers_;
    int asked_ = 0;
};

TEST_F(ImageLoaderTest, RequestsForOneUrlShareOneDownloadAndTheCacheAnswersLater) {
    for (int i = 0; i < 3; ++i) loader_->loadThumbnail(url("wide.png"), record());
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_TRUE(answers_.empty());
    answer(encodedImage(1000, 400, "png").toStdString());
    ASSERT_EQ(answers_.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answers_[i].order, i);
        ASSERT_TRUE(answers_[i].image);
        EXPECT_EQ(answers_[i].image->size(), QSize(256, 102));
        EXPECT_FALSE(answers_[i].error);
    }
    // From the cache, before the call returns, with no download.
    loader_->loadThumbnail(url("wide.png"), record());
    EXPECT_EQ(answers_.size(), 4u);
    EXPECT_TRUE(requests_.empty());
}

TEST_F(ImageLoaderTest, FailuresReachEveryCallerAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::optional<std::string> data;
        std::optional<FileError> error;
        std::optional<ImageLoaderError::Kind> expected;
    };
    const Case cases[] = {
        {"corrupt.jpg", std::string("\xFF\xD8\xFF garbage", 12), std::nullopt, ImageLoaderError::Kind::resizeFailed},
        {"empty.png", std::string(), std::nullopt, ImageLoaderError::Kind::resizeFailed},
        {"huge.png", hugePngHeader(30000).toStdString(), std::nullopt, ImageLoaderError::Kind::resizeFailed},
        // Debian's Qt has no HEIC reader: such pictures keep their icon.
        {"photo.heic", std::string("\0\0\0\x18" "ftypheic", 12), std::nullopt, ImageLoaderError::Kind::resizeFailed},
        {"gone.png", std::nullopt, FileError::sftpStatus(2, "No such file"), ImageLoaderError::Kind::downloadFailed},
        // A cancelled download: neither image nor error.
        {"cancelled.png", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers_.clear();
        asked_ = 0;
        loader_->loadThumbnail(url(c.name), record());
        loader_->loadThumbnail(url(c.name), record());
        answer(c.data, c.error);
        ASSERT_EQ(answers_.size(), 2u);
        for (const auto& a : answers_) {
            EXPECT_FALSE(a.image);
            EXPECT_EQ(a.error.has_value(), c.expected.has_value());
            if (a.error && c.expected) {
                EXPECT_EQ(a.error->kind, *c.expected);
            }
            if (a.error && c.error) {
                EXPECT_EQ(a.error->cause->code, c.error->code);
            }
        }
        // Tried again on the next request.
        loader_->loadThumbnail(url(c.name), record());
        EXPECT_EQ(requests_.size(), 1u);
        answer(std::nullopt);
    }
    EXPECT_EQ(loader_->cachedCount(), 0u);
}

TEST_F(ImageLoaderTest, OrientationIsAppliedAndTheLongerSideBounded) {
    struct Case {
        QSize stored;
        QImageIOHandler::Transformations transformation;
        QSize expected;
    };
    const Case cases[] = {
        {{3000, 500}, QImageIOHandler::TransformationNone, {256, 42}},
        {{400, 2000}, QImageIOHandler::TransformationNone, {51, 256}},
        {{800, 400}, QImageIOHandler::TransformationRotate90, {128, 256}},
        {{100, 60}, QImageIOHandler::TransformationNone, {100, 60}},
    };
    for (const auto& c : cases) {
        const auto thumbnail =
            ImageLoader::thumbnail(encodedImage(c.stored.width(), c.stored.height(), "jpeg", c.transformation));
        ASSERT_TRUE(thumbnail);
        EXPECT_EQ(thumbnail->size(), c.expected) << c.stored.width() << "x" << c.stored.height();
    }
}

TEST_F(ImageLoaderTest, TheCacheKeepsTheMostRecentWithinItsBounds) {
    loader_ = makeLoader({.count = 2, .bytes = 64 * 1024 * 1024});
    const auto png = encodedImage(300, 300, "png").toStdString();
    for (const char* name : {"a.png", "b.png"}) {
        loader_->loadThumbnail(url(name), record());
        answer(png);
    }
    loader_->loadThumbnail(url("a.png"), record());  // a is now the most recent
    loader_->loadThumbnail(url("c.png"), record());
    answer(png);
    EXPECT_EQ(loader_->cachedCount(), 2u);
    const auto before = requests_.size();
    loader_->loadThumbnail(url("a.png"), record());
    EXPECT_EQ(requests_.size(), before);
    loader_->loadThumbnail(url("b.png"), record());
    EXPECT_EQ(requests_.size(), before + 1) << "b should have left the cache";

    // Bounded in bytes: a thumbnail is 256 × 256 × 4 bytes.
    loader_ = makeLoader({.count = 100, .bytes = 256 * 256 * 4 * 2});
    requests_.clear();
    for (const char* name : {"d.png", "e.png", "f.png"}) {
        loader_->loadThumbnail(url(name), record());
        answer(png);
    }
    EXPECT_EQ(loader_->cachedCount(), 2u);
    EXPECT_LE(loader_->cachedBytes(), 256u * 256u * 4u * 2u);
}

TEST_F(ImageLoaderTest, CancelAsksTheSourceAndAReleasedLoaderAnswersNobody) {
    loader_->loadThumbnail(url("a.png"), record());
    loader_->cancelLoad(url("a.png"));
    EXPECT_EQ(cancels_, std::vector<std::string>{url("a.png").string()});
    loader_.reset();
    answer(encodedImage(10, 10, "png").toStdString());
    EXPECT_TRUE(answers_.empty());
}

}  // namespace
}  // namespace orbilane
