// The rules every file system shares (which copies and moves make sense, what an item says
// about itself, how a URL is described) and the operation types around them.

#include "Files/FileSystem.h"
#include "StubFileSystem.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

Url url(const std::string& text) { return *Url::parse(text); }

// The rules over a phone's tree at sftp://kdeconnect@10.0.0.5:1739/, named "Phone".
class RulesFileSystem : public testing::StubFileSystem {
public:
    explicit RulesFileSystem(std::vector<Place> places = {})
        : StubFileSystem("Phone", url("sftp://kdeconnect@10.0.0.5:1739/"), std::move(places)) {}
};

struct RuleCase {
    const char* source;
    const char* destination;
    bool copy;
    bool move;
};

TEST(FileSystemRulesTest, CopyAndMoveFollowTheRulesInEveryDirection) {
    const std::string r = "sftp://kdeconnect@10.0.0.5:1739";
    const std::vector<RuleCase> cases = {
        // onto itself, and a folder into itself
        {"/a/b", "/a/b", false, false},
        {"/a/", "/a/b/x", false, false},
        // beside each other inside the tree
        {"/a/b", "/a/x", true, true},
        // between the phone and local files: copies only
        {"/a/b", "file:///tmp/b", true, false},
        {"file:///tmp/b", "/a/b", true, false},
        // never between two local files, nor with the root itself or another server
        {"file:///tmp/a", "file:///tmp/b", false, false},
        {"/", "/a/", false, false},
        {"/a/b", "/", false, false},
        {"/a/b", "sftp://kdeconnect@10.0.0.6:1739/a/b", false, false},
        {"/a/b", "sftp://other@10.0.0.5:1739/x", false, false},
    };
    RulesFileSystem fs;
    auto full = [&](const char* text) { return url(text[0] == '/' ? r + text : std::string(text)); };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        EXPECT_EQ(fs.canCopy(full(c.source), full(c.destination)), c.copy);
        EXPECT_EQ(fs.canMove(full(c.source), full(c.destination)), c.move);
    }
    EXPECT_TRUE(fs.canCopy(std::vector<Url>{}, full("/a/")));
    EXPECT_FALSE(fs.canCopy(std::vector<Url>{full("/a/b"), full("file:///tmp/a")}, full("file:///tmp/b")));
}

TEST(FileSystemRulesTest, ItemsAnswerWithTheirFlags) {
    RulesFileSystem fs;
    auto config = FileItem::fromUrl(url("sftp://kdeconnect@10.0.0.5:1739/home/.config/"));
    EXPECT_EQ(config->name(), ".config");
    EXPECT_EQ(config->staticFlags(), 15);
    EXPECT_EQ(config->fileSize(), 0);
    EXPECT_FALSE(config->modate());
    EXPECT_EQ(config->icon(), "folder");
    auto photo = FileItem::fromUrl(url("sftp://kdeconnect@10.0.0.5:1739/DCIM/a.jpg"));
    EXPECT_EQ(photo->staticFlags(), 12);
    EXPECT_EQ(photo->ext(), "jpg");

    // A busy item may not be copied; a deleted one reads as readable but cannot be read.
    EXPECT_TRUE(fs.canCopy(*photo, url("file:///tmp/a.jpg")));
    photo->setDynamicFlags(FileItemFlags::isBusy);
    EXPECT_FALSE(fs.canCopy(*photo, url("file:///tmp/a.jpg")));
    photo->setDynamicFlags(FileItemFlags::isDeleted);
    EXPECT_TRUE(photo->isReadable());
    EXPECT_FALSE(photo->canRead());

    FileItem readOnly(url("sftp://kdeconnect@10.0.0.5:1739/a"), "a", "x", FileItemFlags::isReadable, 0, std::nullopt);
    EXPECT_FALSE(fs.canMove(readOnly, url("sftp://kdeconnect@10.0.0.5:1739/b")));

    EXPECT_FALSE(fs.canOpenFile(url("sftp://kdeconnect@10.0.0.5:1739/DCIM/")));
    EXPECT_TRUE(fs.canOpenFile(url("sftp://kdeconnect@10.0.0.5:1739/DCIM/a.jpg")));
    EXPECT_FALSE(fs.canOpenFile(url("file:///tmp/a.jpg")));
}

TEST(FileSystemRulesTest, DescriptionsAndTheDefaultPlace) {
    RulesFileSystem fs;
    EXPECT_EQ(fs.description(url("sftp://kdeconnect@10.0.0.5:1739/DCIM/a.jpg")), "'/DCIM/a.jpg' (Phone)");
    EXPECT_EQ(fs.description(url("file:///tmp/a.jpg")), "'/tmp/a.jpg' (local)");
    EXPECT_EQ(fs.description(url("sftp://x@10.0.0.9/a")), "'sftp://x@10.0.0.9/a'");
    EXPECT_EQ(fs.defaultPlace().name, "Root");
    EXPECT_EQ(fs.defaultPlace().url, fs.rootUrl());
    RulesFileSystem withPlaces({{"Camera", url("sftp://kdeconnect@10.0.0.5:1739/DCIM/")}});
    EXPECT_EQ(withPlaces.defaultPlace().name, "Camera");
}

TEST(FileSystemRulesTest, PasteboardCarriesTheUrlAsAUriList) {
    auto item = FileItem::fromUrl(url("sftp://kdeconnect@10.0.0.5:1739/DCIM/a%20b.jpg"));
    ASSERT_EQ(FileItem::pasteboardTypes(), std::vector<std::string>{"text/uri-list"});
    const auto value = item->pasteboardValue("text/uri-list");
    ASSERT_TRUE(value);
    EXPECT_FALSE(item->pasteboardValue("image/bmp"));
    auto back = FileItem::fromPasteboard("# a comment\r\n" + *value, "text/uri-list");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url(), item->url());
    EXPECT_EQ(back->name(), "a b.jpg");
    EXPECT_FALSE(FileItem::fromPasteboard("not a url at all", "text/uri-list"));
}

TEST(FileSystemRulesTest, TempDownloadsFolderIsPrivate) {
    const auto folder = FileSystem::tempDownloadsDirectory();
    ASSERT_TRUE(folder.isFileUrl());
    EXPECT_TRUE(folder.hasDirectoryPath());
    const auto status = std::filesystem::status(folder.filePath());
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(FileOperationTest, KindsAndStartingStates) {
    EXPECT_EQ(FileOperation::kindFromRaw(3), FileOperation::Kind::createFolder);
    EXPECT_FALSE(FileOperation::kindFromRaw(4));
    EXPECT_FALSE(FileOperation::kindFromRaw(-1));
    using S = FileOperation::FileState;
    FileOperation move(FileOperation::Kind::move, url("sftp://h/a"), url("sftp://h/b"));
    EXPECT_EQ(move.sourceState(), S::inProgress);
    EXPECT_EQ(move.destinationState(), S::inProgress);
    FileOperation remove(FileOperation::Kind::remove, url("sftp://h/a"), std::nullopt);
    EXPECT_EQ(remove.destinationState(), S::unchanged);
}

}  // namespace
}  // namespace orbilane
