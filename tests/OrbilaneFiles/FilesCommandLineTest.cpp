// Orbilane Files' command line: which arguments are URLs (and wiped from argv), which are left
// to Qt, and when the program ends before it starts.

#include "OrbilaneFiles/FilesMain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace orbilane {
namespace {

TEST(FilesCommandLineTest, UrlsAreTakenAndWipedQtOptionsPassAndNoUsableUrlEndsWithStatus2) {
    const std::string good = "sftp://user:secret@192.168.1.20:1739/storage#Phone";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> urls;
        bool service;
        std::optional<int> status;
        const char* error;  // the start of the error output
    };
    const std::vector<Case> cases = {
        {{good}, {good}, false, std::nullopt, ""},
        {{"-platform", "offscreen", good, "-style=Fusion"}, {good}, false, std::nullopt, ""},
        {{"--service"}, {}, true, std::nullopt, ""},
        {{"--service", "notaurl"}, {}, true, std::nullopt, ""},
        {{}, {}, false, 2, "Usage: orbilane-files"},
        {{"", "-reverse"}, {}, false, 2, "Usage: orbilane-files"},
        {{"notaurl"}, {}, false, 2, ""},
        {{"notaurl", good}, {good}, false, std::nullopt, ""},
        {{"--bogus", good}, {good}, false, 2, "orbilane-files: unknown argument: --bogus\nUsage:"},
        {{"--help", good}, {}, false, 0, ""},
        {{"--bogus", "--help"}, {}, false, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> storage = {"orbilane-files"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::ostringstream out;
        std::ostringstream err;
        const auto line = readFilesCommandLine(static_cast<int>(storage.size()), argv.data(), out, err);
        std::string shown;
        for (const auto& arg : c.args) shown += "'" + arg + "' ";
        EXPECT_EQ(line.exitStatus, c.status) << shown;
        if (!c.status || *c.status != 0) {
            EXPECT_EQ(line.urls, c.urls) << shown;
        }
        EXPECT_EQ(line.service, c.service) << shown;
        EXPECT_EQ(err.str().rfind(c.error, 0), 0u) << shown << ": " << err.str();
        if (c.status == 0) {
            EXPECT_EQ(out.str().rfind("Usage: orbilane-files", 0), 0u) << shown;
        }
        // No password stays in the process's arguments, and Qt's options stay for Qt.
        for (std::size_t i = 1; i < storage.size(); ++i) {
            EXPECT_EQ(std::strstr(argv[i], "secret"), nullptr) << shown;
            const std::string& given = c.args[i - 1];
            if ((!given.empty() && given.front() == '-') || given == "offscreen") {
                EXPECT_STREQ(argv[i], given.c_str()) << shown;
            }
        }
    }
}

}  // namespace
}  // namespace orbilane
