#pragma once
// Whole-file reads and crash-safe whole-file writes for the small files of the platform
// layers (settings, key store). A reader sees the old content or the new, never a mix.

#include <filesystem>
#include <string>
#include <string_view>

namespace orbilane::AtomicFile {

// Writes `data` to `path` through a temporary file in the same directory (created
// exclusively with `mode`, written, fsynced, renamed over `path`), then fsyncs the directory.
// With replaceExisting false an existing `path` is left alone and EEXIST returned.
// Returns 0 or an errno value.
int write(const std::filesystem::path& path, std::string_view data, unsigned mode, bool replaceExisting = true);

// Reads the whole file into `out`. Returns 0 or an errno value (ENOENT when missing).
int read(const std::filesystem::path& path, std::string& out);

// fsyncs a directory, so that a rename or unlink in it survives a crash.
void syncDirectory(const std::filesystem::path& dir);

}  // namespace orbilane::AtomicFile
