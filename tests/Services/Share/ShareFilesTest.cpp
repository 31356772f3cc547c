// Names and files of received shares on a real folder: the reduced names, the free-name
// sequences, and that nothing is ever created over or through an existing entry.

#include "Services/Share/ShareFiles.h"

#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ShareFilesTest, APeersNameBecomesOnePlainComponent) {
    struct Case {
        std::string received;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"photo.jpg", "photo.jpg"},
        {"sub/dir/photo.jpg", "photo.jpg"},
        {"../../notes.txt", "notes.txt"},
        {"/etc/passwd", "passwd"},
        {"dir/", "dir"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {"/", std::nullopt},
        {std::string("a\0b.txt", 7), std::nullopt},
        {".profile", ".profile"},
        {"two\nlines.txt", "two_lines.txt"},
        {"\x1b[2Jclear.sh", "_[2Jclear.sh"},
        {"tab\there\r.txt", "tab_here_.txt"},
        {"del\x7f.txt", "del_.txt"},
        {"csi\xC2\x9B.txt", "csi_.txt"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
        {"dir\n/x.txt", "x.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShareFiles::safeFileName(c.received), c.name) << c.received;
    }

    // Too long: the stem is cut on a character boundary, the extension stays.
    std::string stem;
    for (int i = 0; i < 150; ++i) stem += "\xC3\xA9";  // é, two bytes each
    const auto cut = ShareFiles::safeFileName(stem + ".jpeg");
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->size(), ShareFiles::maxNameBytes);
    EXPECT_TRUE(cut->ends_with("\xC3\xA9.jpeg")) << *cut;
    const auto longNoExtension = ShareFiles::safeFileName(std::string(300, 'x'));
    ASSERT_TRUE(longNoExtension);
    EXPECT_EQ(*longNoExtension, std::string(ShareFiles::maxNameBytes, 'x'));
}

TEST(ShareFilesTest, TakenNamesGetTheNextNumberBeforeTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"photo.jpg", "photo(1).jpg"},       {"photo(7).jpg", "photo(8).jpg"},
        {"README", "README(1)"},             {"photo.jpg.part", "photo.jpg(1).part"},
        {"photo (3).jpg", "photo (4).jpg"},  {"a b%c?.txt", "a b%c?(1).txt"},
    };
    for (const auto& [name, next] : cases) EXPECT_EQ(ShareFiles::alternativeName(name), next) << name;
}

TEST(ShareFilesTest, CreatesAndMovesOnlyToFreeNames) {
    const fs::path dir = testing::freshTestDirectory("share-files-test");
    auto folder = ShareFiles::openFolder(dir, false);
    ASSERT_TRUE(folder);

    // Partial files: a.txt.part, then a.txt(1).part; a link in the way is never followed.
    fs::create_symlink(dir / "outside", dir / "a.txt.part");
    auto first = ShareFiles::createExclusive(folder->get(), "a.txt.part");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "a.txt(1).part");
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_EQ(fs::status(dir / "a.txt(1).part").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // Final names: photo.jpg, photo(1).jpg and photo(2).jpg taken -> photo(3).jpg, the others
    // untouched.
    for (const char* taken : {"photo.jpg", "photo(1).jpg", "photo(2).jpg", "photo(7).jpg"}) write(dir / taken, taken);
    write(dir / "in.part", "new");
    auto moved = ShareFiles::moveToFreeName(folder->get(), "in.part", "photo.jpg");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, "photo(3).jpg");
    EXPECT_EQ(contents(dir / "photo(3).jpg"), "new");
    EXPECT_EQ(contents(dir / "photo.jpg"), "photo.jpg");
    EXPECT_FALSE(fs::exists(dir / "in.part"));

    write(dir / "in.part", "seven");
    EXPECT_EQ(ShareFiles::moveToFreeName(folder->get(), "in.part", "photo(7).jpg").valueOr(""), "photo(8).jpg");
    EXPECT_EQ(contents(dir / "photo(7).jpg"), "photo(7).jpg");

    // Out of candidates: the data stays under its partial name.
    write(dir / "in.part", "kept");
    EXPECT_FALSE(ShareFiles::moveToFreeName(folder->get(), "in.part", "photo.jpg", 3));
    EXPECT_EQ(contents(dir / "in.part"), "kept");

    // A missing folder is an error, not a reason to try 10000 names.
    auto gone = ShareFiles::openFolder(dir / "missing", false);
    EXPECT_FALSE(gone);
}

TEST(ShareFilesTest, AStreamOverAFullDiskFails) {
    FdOutputStream stream(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    stream.open();
    const std::uint8_t byte = 1;
    EXPECT_EQ(stream.write(&byte, 1), -1);
    EXPECT_TRUE(stream.streamError());
    EXPECT_FALSE(stream.hasSpaceAvailable());
}

}  // namespace
}  // namespace orbilane
