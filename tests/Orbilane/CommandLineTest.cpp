// The program's own options: which arguments are answered before anything starts, and which
// are left to Qt and the program.

#include "Orbilane/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orbilane {
namespace {

TEST(CommandLineTest, OnlyHelpAndVersionAreAnsweredBeforeStarting) {
    struct Case {
        std::vector<const char*> args;
        std::optional<int> status;
        const char* printed;  // the start of what is printed
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, ""},
        {{"-platform", "offscreen"}, std::nullopt, ""},
        {{"--help"}, 0, "Usage: orbilane [--help] [--version]\n"},
        {{"-platform", "xcb", "-h"}, 0, "Usage: orbilane"},
        {{"--version"}, 0, "Orbilane "},
        {{"-v", "--help"}, 0, "Orbilane "},  // the first one counts
        {{"--", "--help"}, std::nullopt, ""},
        {{"--helpful"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"orbilane"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out;
        const auto status = answerInformationOptions(static_cast<int>(argv.size()), argv.data(), out);
        const std::string shown = argv.size() > 1 ? argv[1] : "(none)";
        EXPECT_EQ(status, c.status) << shown;
        EXPECT_EQ(out.str().rfind(c.printed, 0), 0u) << shown << ": " << out.str();
        if (!c.status) {
            EXPECT_TRUE(out.str().empty()) << shown;
        }
    }
    std::ostringstream version;
    const char* argv[] = {"orbilane", "--version", nullptr};
    answerInformationOptions(2, argv, version);
    EXPECT_EQ(version.str().back(), '\n');
    EXPECT_EQ(version.str().find('\n'), version.str().size() - 1) << "one line";
}

}  // namespace
}  // namespace orbilane
