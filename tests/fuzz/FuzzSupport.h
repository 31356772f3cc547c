#pragma once
// Shared by the fuzz targets: an invariant check that stops the run with a message (a plain
// assert would vanish under NDEBUG), a log that stays quiet so campaigns run fast, and a
// scratch directory for targets that read files.

#include "Platform/BoundedJson.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orbilane::fuzz {

[[noreturn]] inline void invariantBroken(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

// Drops every log record; ORBILANE_FUZZ_LOG=1 keeps them (reproducing a finding).
inline void quietLog() {
    const char* keep = std::getenv("ORBILANE_FUZZ_LOG");
    if (keep != nullptr && *keep == '1') return;
    Log::setSink([](const LogRecord&) {});
}

// Every target starts with the log quiet.
inline const bool logQuiet = (quietLog(), true);

// A fresh directory for a target's files, in memory where /dev/shm exists (every input writes
// files); removed when the process ends.
inline std::filesystem::path scratchDirectory(const char* name) {
    const auto base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                               : std::filesystem::temp_directory_path();
    std::string path = (base / (std::string("orbilane-fuzz-") + name + "-XXXXXX")).string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
    static std::vector<std::filesystem::path> made;
    if (made.empty()) {
        std::atexit([] {
            std::error_code ignored;
            for (const auto& dir : made) std::filesystem::remove_all(dir, ignored);
        });
    }
    made.push_back(path);
    return path;
}

inline std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A store file's text as the user defaults take it: a JSON object within the size and depth
// bounds, else none.
inline std::optional<nlohmann::json> readableStore(const std::string& text) {
    if (text.size() > UserDefaults::maxFileSize) return std::nullopt;
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

}  // namespace orbilane::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::orbilane::fuzz::invariantBroken(#condition, __FILE__, __LINE__))
