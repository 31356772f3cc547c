// The program's own options: which arguments are answered before anything starts, which are
// left to Qt, and which end the program with its usage.

#include "Orbilane/CommandLine.h"
#include "UI/QtCommandLineOptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orbilane {
namespace {

TEST(CommandLineTest, HelpAndVersionAnswerQtOptionsPassAndAnythingElseEndsWithTheUsage) {
    struct Case {
        std::vector<const char*> args;
        std::optional<int> status;
        const char* printed;  // the start of what is printed on the output
        const char* error;    // the start of what is printed on the error output
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, "", ""},
        {{"-platform", "offscreen"}, std::nullopt, "", ""},
        {{"--platform", "xcb", "-style=Fusion", "-reverse", "-display", ":1"}, std::nullopt, "", ""},
        {{"--help"}, 0, "Usage: orbilane [--help] [--version]\n", ""},
        {{"-platform", "xcb", "-h"}, 0, "Usage: orbilane", ""},
        {{"--version"}, 0, "Orbilane ", ""},
        {{"-v", "--help"}, 0, "Orbilane ", ""},  // the first one counts
        {{"--help", "--bogus"}, 0, "Usage: orbilane", ""},
        {{"--bogus"}, 2, "", "orbilane: unknown argument: --bogus\nUsage: orbilane [--help] [--version]\n"},
        {{"extra"}, 2, "", "orbilane: unknown argument: extra\nUsage: orbilane"},
        {{"--helpful"}, 2, "", "orbilane: unknown argument: --helpful\n"},
        {{"--bogus", "--help"}, 2, "", "orbilane: unknown argument: --bogus\n"},
        {{"--", "--help"}, 2, "", "orbilane: unknown argument: --\n"},
        {{"-platform"}, 2, "", "orbilane: unknown argument: -platform\n"},  // its value is missing
        {{"-platform", "xcb", "file.txt"}, 2, "", "orbilane: unknown argument: file.txt\n"},
        {{"-style="}, 2, "", "orbilane: unknown argument: -style=\n"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"orbilane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out;
        std::ostringstream err;
        const auto status = answerCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
        std::string shown;
        for (const auto* arg : c.args) shown += std::string(arg) + " ";
        EXPECT_EQ(status, c.status) << shown;
        EXPECT_EQ(out.str().rfind(c.printed, 0), 0u) << shown << ": " << out.str();
        EXPECT_EQ(err.str().rfind(c.error, 0), 0u) << shown << ": " << err.str();
        if (!c.status || *c.status == 2) {
            EXPECT_TRUE(out.str().empty()) << shown;
        }
        if (!c.status || *c.status == 0) {
            EXPECT_TRUE(err.str().empty()) << shown;
        }
    }
    std::ostringstream version;
    std::ostringstream none;
    const char* argv[] = {"orbilane", "--version", nullptr};
    answerCommandLine(2, argv, version, none);
    EXPECT_EQ(version.str().back(), '\n');
    EXPECT_EQ(version.str().find('\n'), version.str().size() - 1) << "one line";
}

}  // namespace
}  // namespace orbilane
