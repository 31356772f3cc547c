#include "Core/Utils/Url.h"

#include "Core/Utils/Every.h"
#include "EnvOverride.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Url::fromFilePath("/"));
}

using testing::EnvOverride;

TEST(UrlTest, ParsesPartsAndWritesThemBack) {
    const auto u = url("sftp://us%40er:p%3Aw@h.local:2222/a%20b/c?q=1#f");
    EXPECT_EQ(u.scheme(), "sftp");
    EXPECT_EQ(u.user(), "us@er");
    EXPECT_EQ(u.password(), "p:w");
    EXPECT_EQ(u.host(), "h.local");
    EXPECT_EQ(u.port(), 2222);
    EXPECT_EQ(u.path(), "/a b/c");
    EXPECT_EQ(u.query(), "q=1");
    EXPECT_EQ(u.fragment(), "f");
    EXPECT_EQ(u.string(), "sftp://us%40er:p:w@h.local:2222/a%20b/c?q=1#f");
    EXPECT_EQ(u.pathComponents(), (std::vector<std::string>{"/", "a b", "c"}));

    EXPECT_EQ(url("sftp://[fe80::1]:22/x").host(), "fe80::1");
    EXPECT_EQ(url("sftp://[fe80::1]:22/x").string(), "sftp://[fe80::1]:22/x");
    for (const char* bad : {"sftp://h/a b", "sftp://h/%zz", "sftp://h:65536/", "sftp://h:2x/", "a\nb"}) {
        EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
    }
}

TEST(UrlTest, PathNotions) {
    EXPECT_EQ(url("sftp://h/a/b/").pathComponents(), url("sftp://h/a/b").pathComponents());
    EXPECT_TRUE(url("sftp://h/a/b/").hasDirectoryPath());
    EXPECT_EQ(url("sftp://h/a/b/").deletingLastPathComponent().string(), "sftp://h/a/");
    EXPECT_EQ(url("sftp://h/d/archive.tar.gz").pathExtension(), "gz");
    EXPECT_EQ(url("sftp://h/d/.profile").pathExtension(), "");
    EXPECT_EQ(url("sftp://h").appendingPathComponent("x y", false).string(), "sftp://h/x%20y");
    EXPECT_EQ(Url::fromFilePath("/tmp/My File.txt").string(), "file:///tmp/My%20File.txt");
    EXPECT_EQ(Url::fromFilePath("/tmp/My File.txt").filePath(), "/tmp/My File.txt");
}

TEST(UrlTest, DuplicateNames) {
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"/d/report.pdf", "/d/report(1).pdf"},
        {"/d/report(1).pdf", "/d/report(2).pdf"},
        {"/d/photo (3).jpg", "/d/photo (4).jpg"},
        {"/d/archive.tar.gz", "/d/archive.tar(1).gz"},
        {"/d/notes", "/d/notes(1)"},
        {"/d/x(007)", "/d/x(8)"},
        {"/d/(5).txt", "/d/(6).txt"},
        {"/d/a(2)b.txt", "/d/a(2)b(1).txt"},
        {"/d/New Folder/", "/d/New Folder(1)/"},
        {"/d/a(1)(2).txt", "/d/a(1)(3).txt"},
        {"/d/App.bundle/", "/d/App(1).bundle/"},
        {"/d/a().txt", "/d/a()(1).txt"},
        {"/d/a(1x).txt", "/d/a(1x)(1).txt"},
        // Hidden names have no extension.
        {"/d/.bashrc", "/d/.bashrc(1)"},
        // Beyond the 64-bit range counts as 0; leading zeros do not make a number large.
        {"/d/a(99999999999999999999).txt", "/d/a(1).txt"},
        {"/d/a(00000000000000000000000041).txt", "/d/a(42).txt"},
        // The largest value's successor is written out in full.
        {"/d/a(9223372036854775807).txt", "/d/a(9223372036854775808).txt"},
        {"/d/a(9223372036854775808).txt", "/d/a(1).txt"},
        // Digits of other scripts are digits, read as 0; a number sign that is no decimal digit
        // (Roman twelve) is not.
        {"/d/a(\u0663).txt", "/d/a(1).txt"},
        {"/d/a(\u0967\u0968)", "/d/a(1)"},
        {"/d/a(4\uFF13).txt", "/d/a(1).txt"},
        {"/d/a(\u216B).txt", "/d/a(\u216B)(1).txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Url::fromFilePath(c.from, std::string_view(c.from).ends_with('/')).alternativeForDuplicate().filePath(),
                  c.to)
            << c.from;
    }
    auto u = url("sftp://u@h:22/d/photo.jpg");
    for (const char* next : {"sftp://u@h:22/d/photo(1).jpg", "sftp://u@h:22/d/photo(2).jpg",
                             "sftp://u@h:22/d/photo(3).jpg"}) {
        u = u.alternativeForDuplicate();
        EXPECT_EQ(u.string(), next);
    }
}

TEST(UrlTest, NonExistingTriesInOrderAndGivesUp) {
    const auto start = Url::fromFilePath("/d/a.txt");
    std::vector<std::string> seen;
    EXPECT_EQ(start.nonExisting([&](const Url& candidate) {
                  seen.push_back(candidate.filePath());
                  return seen.size() == 3;
              }),
              Url::fromFilePath("/d/a(2).txt"));
    EXPECT_EQ(seen, (std::vector<std::string>{"/d/a.txt", "/d/a(1).txt", "/d/a(2).txt"}));

    int calls = 0;
    EXPECT_EQ(start.nonExisting([&](const Url&) { return ++calls > 0; }), start);
    EXPECT_EQ(calls, 1);

    calls = 0;
    EXPECT_FALSE(start.nonExisting([&](const Url&) { return ++calls < 0; }).has_value());
    EXPECT_EQ(calls, 10000);
}

TEST(UrlTest, IsUnder) {
    const auto file = url("sftp://u:secret@h:22/a/b/c");
    const struct {
        const char* other;
        bool under;
    } cases[] = {
        {"sftp://u@h:22/a/b", true},
        {"sftp://u:other@h:22/a/b/", true},
        {"sftp://u@h:22", true},
        {"sftp://u@h/a/b", false},
        {"sftp://v@h:22/a/b", false},
        {"sftp://h:22/a/b", false},
        {"SFTP://u@h:22/a/b", false},
        {"sftp://u@h:22/a/b/c", false},
        {"sftp://u@h:22/a/b/c/", false},
        {"sftp://u@h:22/a/bc", false},
        {"sftp://u@h:22/a/c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(file.isUnder(url(c.other)), c.under) << c.other;
    EXPECT_FALSE(url("sftp://h/a/").isUnder(url("sftp://h/a")));
    EXPECT_FALSE(url("sftp://h/a/bc").isUnder(url("sftp://h/a/b")));
    EXPECT_FALSE(url("sftp://h/ab").isUnder(url("sftp://h/a")));
    EXPECT_TRUE(Url::fromFilePath("/a/b").isUnder(Url::fromFilePath("/a/", true)));

    // Names that differ only in their Unicode form are the same name; other bytes only equal
    // themselves.
    const auto composed = Url::fromFilePath("/Caf\u00e9/r\u00e9sum\u00e9.txt");
    EXPECT_TRUE(composed.isUnder(Url::fromFilePath("/Cafe\u0301/", true)));
    EXPECT_TRUE(Url::fromFilePath("/Cafe\u0301/x").isUnder(Url::fromFilePath("/Caf\u00e9")));
    EXPECT_FALSE(composed.isUnder(Url::fromFilePath("/Cafe/", true)));
    EXPECT_TRUE(url("sftp://J%C3%B6rg@h%C3%B6st/a/b").isUnder(url("sftp://Jo%CC%88rg@ho%CC%88st/a/")));
    EXPECT_FALSE(url("sftp://J%C3%B6rg@h/a/b").isUnder(url("sftp://Jorg@h/a/")));
    EXPECT_TRUE(url("sftp://h/%FF/x").isUnder(url("sftp://h/%FF")));
    EXPECT_FALSE(url("sftp://h/%FF/x").isUnder(url("sftp://h/%FE")));
    EXPECT_FALSE(url("sftp://h/%C3/x").isUnder(url("sftp://h/%EF%BF%BD")));
}

TEST(UrlTest, RelativeFormsAndRebasing) {
    const auto target = url("sftp://h/a/b/c");
    const auto inside = target.relativeTo(url("sftp://h/a/"));
    EXPECT_EQ(inside.relativeString(), "./b/c");
    EXPECT_EQ(inside.string(), "sftp://h/a/b/c");
    EXPECT_EQ(url("sftp://h/a/b%20x/").relativeTo(url("sftp://h/a/")).relativeString(), "./b%20x/");

    const auto itself = url("sftp://h/a/").relativeTo(url("sftp://h/a/"));
    EXPECT_EQ(itself.relativeString(), ".");
    ASSERT_NE(itself.base(), nullptr);
    EXPECT_EQ(itself.base()->string(), "sftp://h/a/");

    const auto outside = target.relativeTo(url("sftp://h/x/"));
    EXPECT_EQ(outside, target);
    EXPECT_EQ(outside.base(), nullptr);

    EXPECT_EQ(target.rebasing(url("sftp://h/a/"), url("file:///tmp/x/")).string(), "file:///tmp/x/b/c");
    EXPECT_EQ(target.rebasing(url("sftp://h/q/"), url("file:///tmp/x/")), target);
    EXPECT_EQ(target.rebasing(url("file:///tmp/x/")), target);

    const auto relative = Url::parse("../c/./d", url("sftp://h/a/b/")).value();
    EXPECT_EQ(relative.relativeString(), "../c/./d");
    EXPECT_EQ(relative.string(), "sftp://h/a/c/d");
    EXPECT_EQ(relative.pathComponents(), (std::vector<std::string>{"/", "a", "c", "d"}));
}

TEST(UrlTest, RenameMoveAndRegularFileForm) {
    EXPECT_EQ(url("sftp://h/a/b/").renamed("c").string(), "sftp://h/a/c/");
    EXPECT_EQ(url("sftp://h/a/b").renamed("c").string(), "sftp://h/a/c");
    EXPECT_EQ(url("sftp://h/a/b/").movedTo(url("sftp://h/x/")).string(), "sftp://h/x/b/");
    EXPECT_EQ(url("sftp://h/a/b").movedTo(url("sftp://h/x")).string(), "sftp://h/x/b");

    EXPECT_EQ(url("sftp://h/a/b/").regularFileUrl().string(), "sftp://h/a/b");
    EXPECT_EQ(url("sftp://h").regularFileUrl().string(), "sftp://h");
    const fs::path home = std::getenv("ORBILANE_HOME");
    fs::create_directories(home / "regular" / "folder");
    std::ofstream(home / "regular" / "file") << "x";
    EXPECT_TRUE(Url::fromFilePath(home / "regular" / "folder").regularFileUrl().hasDirectoryPath());
    EXPECT_FALSE(Url::fromFilePath(home / "regular" / "file", true).regularFileUrl().hasDirectoryPath());

    // The mark goes whatever is on the disk.
    EXPECT_EQ(url("sftp://h/a/b/").withoutFolderMark().string(), "sftp://h/a/b");
    EXPECT_EQ(url("sftp://h/a/b").withoutFolderMark().string(), "sftp://h/a/b");
    EXPECT_EQ(url("sftp://h").withoutFolderMark().string(), "sftp://h");
    EXPECT_FALSE(Url::fromFilePath(home / "regular" / "folder", true).withoutFolderMark().hasDirectoryPath());
}

TEST(UrlTest, FromParts) {
    EXPECT_EQ(Url::fromParts("sftp", "h", 22, "u", "p w", "/a b", std::nullopt)->string(), "sftp://u:p%20w@h:22/a%20b");
    EXPECT_EQ(Url::fromParts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a/b", "f g")
                  ->string(),
              "a/b#f%20g");
    EXPECT_FALSE(Url::fromParts("sftp", "h", std::nullopt, std::nullopt, std::nullopt, "a", std::nullopt));
    EXPECT_FALSE(Url::fromParts("sftp", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "//a", std::nullopt));
    EXPECT_FALSE(Url::fromParts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a:b", std::nullopt));
    EXPECT_FALSE(Url::fromParts("1x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/", std::nullopt));
}

TEST(UrlTest, DownloadTargetFollowsTheXdgDownloadFolder) {
    const fs::path root = fs::path(std::getenv("ORBILANE_HOME")) / "downloads-test";
    fs::create_directories(root / "config");
    EnvOverride noRoot("ORBILANE_HOME", nullptr);
    EnvOverride home("HOME", (root / "home").c_str());
    EnvOverride config("XDG_CONFIG_HOME", (root / "config").c_str());

    // No user-dirs.dirs: ~/Downloads, created on demand.
    auto target = Url::forDownloadedFile("My File.txt");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->filePath(), root / "home" / "Downloads" / "My File.txt");
    EXPECT_TRUE(fs::is_directory(root / "home" / "Downloads"));
    EXPECT_FALSE(fs::exists(target->filePath()));

    std::ofstream(root / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                        << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                        << "XDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen \\\"x\\\"\"\n";
    target = Url::forDownloadedFile("a/b.txt");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->filePath(), root / "home" / "Heruntergeladen \"x\"" / "b.txt");

    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (root / "abs").string() << "\"\n";
    EXPECT_EQ(Url::forDownloadedFile("c")->filePath(), root / "abs" / "c");

    for (const char* refused : {"..", ".", "", "a/..", "/"}) {
        const auto result = Url::forDownloadedFile(refused);
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error(), std::errc::invalid_argument);
    }

    // A folder that cannot be made passes its error on.
    std::ofstream(root / "blocker") << "x";
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (root / "blocker" / "d").string()
                                                        << "\"\n";
    const auto blocked = Url::forDownloadedFile("c");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error(), std::errc::invalid_argument);
}

TEST(UrlTest, EveryStopsAtTheFirstFailure) {
    int calls = 0;
    EXPECT_TRUE(every(std::vector<int>{}, [&](int) { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(every(std::vector<int>{1, 2, 3}, [&](int v) { return ++calls, v < 2; }));
    EXPECT_EQ(calls, 2);

    calls = 0;
    const auto failed = every(std::vector<int>{1, 2, 3}, [&](int v) -> Result<bool, std::string> {
        ++calls;
        if (v == 2) return unexpected(std::string("boom"));
        return true;
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "boom");
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace orbilane
