// One cell of the icon grid: which files ask for a thumbnail, late answers for a file the cell
// no longer shows, retries of failed downloads on the virtual clock, and the cell's looks.

#include "ManualMainQueue.h"
#include "OrbilaneFiles/IconItem.h"
#include "OrbilaneFiles/IconItemView.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using testing::ManualMainQueue;

class IconItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImageLoader::Source source;
        source.loadData = [this](const Url& url, ImageLoader::DataHandler handler) {
            downloads_.emplace_back(url.string(), std::move(handler));
        };
        source.cancelLoad = [this](const Url& url) { cancels_.push_back(url.string()); };
        loader_ = ImageLoader::create(source, queue_);
        cell_ = std::make_shared<IconItem>(queue_);
        cell_->imageLoader = loader_;
    }

    static std::shared_ptr<FileItem> file(const std::string& name, std::int64_t size, int flags = 0) {
        const bool folder = flags & FileItemFlags::isDirectory;
        const auto url = *Url::parse("sftp://kde@phone/DCIM/" + name + (folder ? "/" : ""));
        return std::make_shared<FileItem>(url, name, FileItem::iconFor(name, folder),
                                          flags | FileItemFlags::isReadable | FileItemFlags::isWritable, size,
                                          std::nullopt);
    }
    void answer(std::optional<std::string> data, std::optional<FileError> error = std::nullopt) {
        ASSERT_FALSE(downloads_.empty());
        auto handler = std::move(downloads_.front().second);
        downloads_.erase(downloads_.begin());
        handler(std::move(data), std::move(error));
        loader_->waitForResizes();
        queue_->runPending();
        loader_->waitForResizes();
        queue_->runPending();
    }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ImageLoader> loader_;
    std::shared_ptr<IconItem> cell_;
    std::vector<std::pair<std::string, ImageLoader::DataHandler>> downloads_;
    std::vector<std::string> cancels_;
};

TEST_F(IconItemTest, OnlySmallImageFilesAskForThumbnails) {
    struct Case {
        const char* name;
        std::int64_t size;
        int flags;
        bool asks;
    };
    const Case cases[] = {
        {"PHOTO.JPG", 1, 0, true},
        {"notes.txt", 100, 0, false},
        {"album.png", 100, FileItemFlags::isDirectory, false},
        {"exact.png", 52428800, 0, true},
        {"over.png", 52428801, 0, false},
        {"empty.png", 0, 0, false},
        {"shot.webp", 10, 0, true},
        {"photo.heic", 10, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        downloads_.clear();
        cell_->setFileItem(file(c.name, c.size, c.flags));
        EXPECT_EQ(downloads_.size(), c.asks ? 1u : 0u);
        EXPECT_EQ(cell_->label().toStdString(), c.name);
    }
    downloads_.clear();
    cell_->setFileItem(nullptr);
    cell_->showThumbnails = false;
    cell_->setFileItem(file("a.png", 10));
    EXPECT_TRUE(downloads_.empty());
    cell_->showThumbnails = true;
    cell_->imageLoader.reset();
    cell_->setFileItem(file("b.png", 10));
    EXPECT_TRUE(downloads_.empty());
}

TEST_F(IconItemTest, AReusedCellDropsTheLateAnswerOfItsOldFile) {
    cell_->setFileItem(file("old.png", 10));
    ASSERT_EQ(downloads_.size(), 1u);
    cell_->setFileItem(file("new.txt", 10));
    ASSERT_FALSE(cancels_.empty());
    for (const auto& cancelled : cancels_) EXPECT_EQ(cancelled, file("old.png", 10)->url().string());
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "png");
    }
    answer(png.toStdString());
    EXPECT_FALSE(cell_->thumbnail());
    EXPECT_EQ(cell_->label(), "new.txt");

    // The cell's own file gets its thumbnail.
    cell_->setFileItem(file("mine.png", 10));
    answer(png.toStdString());
    ASSERT_TRUE(cell_->thumbnail());
    EXPECT_EQ(cell_->thumbnail()->size(), QSize(256, 170));
}

TEST_F(IconItemTest, FailedDownloadsAreRetriedEveryFiveSecondsWhileTheFileShows) {
    cell_->setFileItem(file("flaky.png", 10));
    answer(std::nullopt, FileError::ssh(-1, "Socket error"));
    EXPECT_TRUE(cell_->retryPending());
    EXPECT_TRUE(downloads_.empty());
    queue_->advance(std::chrono::milliseconds(4999));
    EXPECT_TRUE(downloads_.empty());
    queue_->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(downloads_.size(), 1u);
    answer(std::nullopt, FileError::ssh(-1, "Socket error"));
    queue_->advance(IconItem::retryDelay);
    ASSERT_EQ(downloads_.size(), 1u);
    answer(std::nullopt, FileError::ssh(-1, "Socket error"));
    // Another file stops the series.
    cell_->setFileItem(file("other.txt", 10));
    EXPECT_FALSE(cell_->retryPending());
    queue_->advance(std::chrono::seconds(60));
    EXPECT_TRUE(downloads_.empty());

    // Undecodable data and a cancel are not retried.
    cell_->setFileItem(file("broken.png", 10));
    answer(std::string("not an image"));
    EXPECT_FALSE(cell_->retryPending());
    cell_->setFileItem(file("cancelled.png", 10));
    answer(std::nullopt);
    EXPECT_FALSE(cell_->retryPending());
}

TEST_F(IconItemTest, ADeletedFileShowsNothing) {
    auto deleted = file("gone.png", 10);
    deleted->setDynamicFlags(FileItemFlags::isDeleted);
    cell_->setFileItem(deleted);
    EXPECT_TRUE(cell_->label().isEmpty());
    EXPECT_FALSE(cell_->isBusy());
    EXPECT_TRUE(downloads_.empty());
    auto busyHidden = file(".busy", 10, FileItemFlags::isHidden);
    busyHidden->setDynamicFlags(FileItemFlags::isBusy);
    cell_->setFileItem(busyHidden);
    EXPECT_TRUE(cell_->isBusy());
    EXPECT_TRUE(cell_->isHiddenItem());
}

TEST(IconItemLookTest, LooksFollowTheCellState) {
    struct Case {
        bool selected, hidden, busy, editing;
        IconItemLook look;
    };
    const Case cases[] = {
        {false, false, false, false, {false, false, 1.0, false, 1.0, false}},
        {true, false, false, false, {true, true, 1.0, false, 1.0, false}},
        {false, false, false, true, {true, false, 1.0, false, 1.0, false}},
        {true, false, false, true, {true, false, 1.0, false, 1.0, false}},
        {false, true, false, false, {false, false, 0.5, false, 0.6, false}},
        // Busy wins over hidden.
        {false, true, true, false, {false, false, 0.3, true, 0.6, true}},
    };
    for (const auto& c : cases) {
        const auto look = IconItemLook::of(c.selected, c.hidden, c.busy, c.editing);
        EXPECT_EQ(look.plateSelected, c.look.plateSelected);
        EXPECT_EQ(look.labelSelected, c.look.labelSelected);
        EXPECT_EQ(look.iconOpacity, c.look.iconOpacity);
        EXPECT_EQ(look.monochrome, c.look.monochrome);
        EXPECT_EQ(look.labelOpacity, c.look.labelOpacity);
        EXPECT_EQ(look.busyOverlay, c.look.busyOverlay);
    }
}

}  // namespace
}  // namespace orbilane
