// Which sftp URLs Orbilane Files accepts, what it takes from them, and the one line each
// refusal logs.

#include "OrbilaneFiles/SftpUrl.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

TEST(SftpUrlTest, AcceptedUrlsGiveTheirParts) {
    struct Case {
        const char* url;
        const char* name;
        const char* host;
        std::optional<std::uint16_t> port;
        const char* user;
        const char* password;
        const char* path;
    };
    const Case cases[] = {
        {"sftp://kde:s3cret@10.0.0.5:1739/storage/emulated/0#My%20Phone", "My Phone", "10.0.0.5", 1739, "kde",
         "s3cret", "/storage/emulated/0"},
        {"sftp://kde:s3cret@10.0.0.5:1739/storage/emulated/0", "10.0.0.5", "10.0.0.5", 1739, "kde", "s3cret",
         "/storage/emulated/0"},
        {"sftp://kde:s3cret@10.0.0.5/sd%20card", "10.0.0.5", "10.0.0.5", std::nullopt, "kde", "s3cret", "/sd card"},
        {"sftp://kde:s3cret@phone.local", "phone.local", "phone.local", std::nullopt, "kde", "s3cret", ""},
        // Broken escapes, or bytes that are no UTF-8, leave the title as written.
        {"sftp://kde:pw@h:22/#Phone%zz", "Phone%zz", "h", 22, "kde", "pw", "/"},
        {"sftp://kde:pw@h/#Phone%E", "Phone%E", "h", std::nullopt, "kde", "pw", "/"},
        {"sftp://kde:pw@h/#%FF%FE", "%FF%FE", "h", std::nullopt, "kde", "pw", "/"},
        {"sftp://kde:pw@h/#Phone%2FB", "Phone/B", "h", std::nullopt, "kde", "pw", "/"},
        // Escaped user and password are taken decoded.
        {"sftp://k%40de:p%3Aw@h/#", "", "h", std::nullopt, "k@de", "p:w", "/"},
        {"sftp://kde:pw@h:0/", "h", "h", 0, "kde", "pw", "/"},
        {"sftp://kde:pw@h:65535/", "h", "h", 65535, "kde", "pw", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto request = parseSftpUrl(c.url);
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->name, c.name);
        EXPECT_EQ(request->host, c.host);
        EXPECT_EQ(request->port, c.port);
        EXPECT_EQ(request->user, c.user);
        EXPECT_EQ(request->password, c.password);
        EXPECT_EQ(request->path, c.path);
    }
}

TEST(SftpUrlTest, RefusedUrlsSayWhy) {
    const std::pair<const char*, const char*> cases[] = {
        {"//kde:pw@h/", "Input URL expected to contain valid scheme part."},
        {"kde:pw@h", "Unsupported URL scheme: kde"},
        {"SFTP://kde:pw@h/", "Unsupported URL scheme: SFTP"},
        {"https://kde:pw@h/", "Unsupported URL scheme: https"},
        {"sftp:/storage", "Input URL expected to contain valid host part."},
        {"sftp://kde:pw@/storage", "Input URL expected to contain valid host part."},
        {"sftp://h/", "Input URL expected to contain valid user part - anonymous not supported."},
        {"sftp://:pw@h/", "Input URL expected to contain valid user part - anonymous not supported."},
        {"sftp://kde@h/", "Input URL expected to contain valid password part - anonymous not supported."},
        {"sftp://kde:@h/", "Input URL expected to contain valid password part - anonymous not supported."},
        {"sftp://kde:pw@h:70000/", "Input URL port is out of range: 70000"},
        {"sftp://kde:pw@h:99999999999999999999/", "Input URL port is out of range: 99999999999999999999"},
        {"sftp://kde:pw@h:12a/", "Failed to initialize URL from string."},
        {"sftp://kde:pw@h/a b", "Failed to initialize URL from string."},
        {"sftp://kde:pw@h/%zz", "Failed to initialize URL from string."},
        {"", "Input URL expected to contain valid scheme part."},
    };
    for (const auto& [url, line] : cases) {
        SCOPED_TRACE(url);
        const auto request = parseSftpUrl(url);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), line);
    }
}

TEST(SftpUrlTest, TheLoggedUrlHasNoPassword) {
    EXPECT_EQ(urlWithoutPassword("sftp://kde:s3cret@10.0.0.5:1739/storage/emulated/0#My%20Phone"),
              "sftp://kde@10.0.0.5:1739/storage/emulated/0#My%20Phone");
    EXPECT_EQ(urlWithoutPassword("sftp://kde:s3cret@h/a%20b"), "sftp://kde@h/a%20b");
    EXPECT_EQ(urlWithoutPassword("sftp://kde:pw@h/a b"), "");
    EXPECT_EQ(urlWithoutPassword("sftp://kde:s3cret@h"), "sftp://kde@h");
}

}  // namespace
}  // namespace orbilane
