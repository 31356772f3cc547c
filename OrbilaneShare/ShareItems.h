#pragma once
// The items a run shares, from its command line: files (a path, made absolute, or a file: URI)
// and texts (each --text, and web addresses, which travel as text). Reading them into the
// hand-off's bookmarks and texts looks at each file once, off the main thread.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orbilane {

struct ShareArgument {
    enum class Kind { file, text };
    Kind kind;
    // file: an absolute path, bytes as given; text: the text.
    std::string value;

    bool operator==(const ShareArgument&) const = default;
};

struct ShareCommandLine {
    std::vector<ShareArgument> items;
    bool help = false;
    // Non-empty: the arguments are unusable (usage on stderr, exit status 2).
    std::string error;
};

inline constexpr const char* shareUsage =
    "Usage: orbilane-share [--text TEXT]... [--] FILE|URL...\n"
    "Sends files, links and texts to a paired device through the running Orbilane.\n"
    "  FILE       a path or a file: URI\n"
    "  URL        another address (https://...), sent as text\n"
    "  --text T   a text to send (may be repeated)\n"
    "  --help     this text\n";

// `arguments` without the program's name; relative paths are taken from `workingDirectory`.
ShareCommandLine parseShareArguments(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& workingDirectory);

struct CollectedItems {
    // Absolute URIs (file:, percent-encoded) in argument order.
    std::vector<std::string> bookmarks;
    std::vector<std::string> texts;
};

// Looks at each file (blocking): a missing one is left out, a FIFO, socket or device file is
// refused, each with a log line; the others become file: URIs. Texts pass as they are.
CollectedItems collectShareItems(const std::vector<ShareArgument>& items);

// Reads `items` somewhere and calls `done` on the main queue with the result.
using ShareItemCollector =
    std::function<void(std::vector<ShareArgument> items, std::function<void(CollectedItems)> done)>;

}  // namespace orbilane
