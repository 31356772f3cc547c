#include "OrbilaneShare/ShareItems.h"

#include "Core/Utils/Url.h"
#include "fakes/LogCapture.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using Kind = ShareArgument::Kind;

ShareArgument fileItem(std::string path) { return {Kind::file, std::move(path)}; }
ShareArgument textItem(std::string text) { return {Kind::text, std::move(text)}; }

TEST(ShareItemsTest, ArgumentsBecomeFilesAndTexts) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<ShareArgument> items;
    };
    const std::vector<Case> cases = {
        {{"a.txt"}, {fileItem("/work/dir/a.txt")}},
        {{"sub/a b.txt", "/abs/c.txt"}, {fileItem("/work/dir/sub/a b.txt"), fileItem("/abs/c.txt")}},
        {{"100%.txt", "a:b.txt", "line\nbreak"},
         {fileItem("/work/dir/100%.txt"), fileItem("/work/dir/a:b.txt"), fileItem("/work/dir/line\nbreak")}},
        {{"\xff\xfe.bin"}, {fileItem("/work/dir/\xff\xfe.bin")}},
        {{"file:///tmp/a%20b%C3%A9.txt"}, {fileItem("/tmp/a b\xc3\xa9.txt")}},
        {{"file:///tmp/%FF%25.bin", "FILE://localhost/tmp/x"}, {fileItem("/tmp/\xff%.bin"), fileItem("/tmp/x")}},
        // Web addresses travel as text, as given.
        {{"https://example.org/a?b=1", "HTTP://x.org"}, {textItem("https://example.org/a?b=1"), textItem("HTTP://x.org")}},
        {{"--text", "hello", "f", "--text", "--text"},
         {textItem("hello"), fileItem("/work/dir/f"), textItem("--text")}},
        // After "--" nothing is an option.
        {{"--", "--text", "-h"}, {fileItem("/work/dir/--text"), fileItem("/work/dir/-h")}},
        // A file URI of another host is left out (logged).
        {{"file://elsewhere/tmp/x", "--text", "t"}, {textItem("t")}},
    };
    for (const auto& c : cases) {
        const auto parsed = parseShareArguments(c.arguments, "/work/dir");
        EXPECT_EQ(parsed.error, "") << c.arguments.front();
        EXPECT_FALSE(parsed.help);
        EXPECT_EQ(parsed.items, c.items) << c.arguments.front();
    }
}

TEST(ShareItemsTest, UnusableArgumentsAreUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::vector<Case> cases = {{{}, "nothing to share"},
                                     {{""}, "nothing to share"},
                                     {{"file://elsewhere/x"}, "nothing to share"},
                                     {{"--text"}, "--text needs a text"},
                                     {{"a", "--bogus"}, "unknown option --bogus"}};
    for (const auto& c : cases) {
        EXPECT_EQ(parseShareArguments(c.arguments, "/w").error, c.error);
    }
    EXPECT_TRUE(parseShareArguments({"a", "--help"}, "/w").help);
}

TEST(ShareItemsTest, CollectingRefusesWhatWouldStallAndKeepsEveryPathByteForByte) {
    const fs::path dir = testing::freshTestDirectory("share-items");
    const std::vector<std::string> regular = {"a b \xc3\xa9.txt", "100%.txt", "line\nbreak", "\xff\xfe.bin", "#?.txt"};
    for (const auto& name : regular) std::ofstream(dir / name) << "x";
    fs::create_symlink(dir / "100%.txt", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    std::vector<ShareArgument> items;
    for (const auto& name : regular) items.push_back(fileItem((dir / name).string()));
    items.push_back(textItem("between"));
    for (const char* name : {"link", "folder", "missing", "fifo"}) items.push_back(fileItem((dir / name).string()));
    items.push_back(fileItem("/dev/null"));
    items.push_back(textItem("https://example.org"));

    testing::LogCapture log;
    const auto collected = collectShareItems(items);
    EXPECT_EQ(collected.texts, (std::vector<std::string>{"between", "https://example.org"}));
    std::vector<std::string> expected;
    for (const auto& name : regular) expected.push_back((dir / name).string());
    expected.push_back((dir / "link").string());
    expected.push_back((dir / "folder" / "").string());
    ASSERT_EQ(collected.bookmarks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto url = Url::parse(collected.bookmarks[i]);
        ASSERT_TRUE(url) << collected.bookmarks[i];
        EXPECT_TRUE(url->isFileUrl());
        EXPECT_EQ(url->filePath().string(), expected[i]) << collected.bookmarks[i];
    }
    EXPECT_TRUE(Url::parse(collected.bookmarks.back())->hasDirectoryPath());
    EXPECT_TRUE(log.contains("sharing", "Failed to create bookmark for missing"));
    EXPECT_TRUE(log.contains("sharing", "Refusing fifo"));
    EXPECT_TRUE(log.contains("sharing", "Refusing null"));
}

}  // namespace
}  // namespace orbilane
