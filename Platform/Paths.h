#pragma once
// Where the program keeps its files. ORBILANE_HOME, when set, roots everything in one
// directory, so that two instances can run side by side (tests, tools).

#include <filesystem>
#include <optional>

namespace orbilane::Paths {

// $ORBILANE_HOME/config, else $XDG_CONFIG_HOME/orbilane, else ~/.config/orbilane.
std::filesystem::path configDirectory();
// $ORBILANE_HOME/data, else $XDG_DATA_HOME/orbilane, else ~/.local/share/orbilane.
std::filesystem::path dataDirectory();
// $ORBILANE_HOME/cache, else $XDG_CACHE_HOME/orbilane, else ~/.cache/orbilane.
std::filesystem::path cacheDirectory();
// The user's own cache folder, shared by programs: $ORBILANE_HOME/cache, else $XDG_CACHE_HOME,
// else ~/.cache.
std::filesystem::path userCacheDirectory();
// The user's autostart folder: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart
// ($ORBILANE_HOME/autostart when that is set).
std::filesystem::path autostartDirectory();
// The user's download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs in $XDG_CONFIG_HOME (else
// ~/.config), else ~/Downloads ($ORBILANE_HOME/downloads when that is set). Not created here.
std::filesystem::path downloadDirectory();
// Per-user runtime files (locks): $XDG_RUNTIME_DIR/orbilane ($ORBILANE_HOME/runtime when that
// is set); none when XDG_RUNTIME_DIR is unset or relative. Not created here.
std::optional<std::filesystem::path> runtimeDirectory();

// Creates the directory (and missing parents) with the given mode, and sets the mode of the
// directory itself when it already exists with another. True when it exists with that mode.
bool ensureDirectory(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace orbilane::Paths
