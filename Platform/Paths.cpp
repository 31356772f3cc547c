#include "Platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orbilane::Paths {

namespace {

constexpr const char* appFolder = "orbilane";

std::optional<std::filesystem::path> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

// XDG variables must hold absolute paths; relative ones are to be ignored.
std::optional<std::filesystem::path> xdg(const char* name) {
    auto value = env(name);
    if (value && value->is_absolute()) return value;
    return std::nullopt;
}

std::filesystem::path home() {
    if (auto value = env("HOME")) return *value;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

std::filesystem::path resolve(const char* orbilaneSub, const char* xdgVar, const char* fallback) {
    if (auto root = env("ORBILANE_HOME")) return *root / orbilaneSub;
    if (auto base = xdg(xdgVar)) return *base / appFolder;
    return home() / fallback / appFolder;
}

// Creates missing directories on the way down; leaves existing ones as they are.
bool ensureParents(const std::filesystem::path& dir, mode_t mode) {
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (errno != ENOENT) return false;
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !ensureParents(parent, mode)) return false;
    return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

std::filesystem::path configDirectory() { return resolve("config", "XDG_CONFIG_HOME", ".config"); }

std::filesystem::path dataDirectory() { return resolve("data", "XDG_DATA_HOME", ".local/share"); }

std::filesystem::path cacheDirectory() { return resolve("cache", "XDG_CACHE_HOME", ".cache"); }

std::filesystem::path userCacheDirectory() {
    if (auto root = env("ORBILANE_HOME")) return *root / "cache";
    if (auto base = xdg("XDG_CACHE_HOME")) return *base;
    return home() / ".cache";
}

std::filesystem::path autostartDirectory() {
    if (auto root = env("ORBILANE_HOME")) return *root / "autostart";
    if (auto base = xdg("XDG_CONFIG_HOME")) return *base / "autostart";
    return home() / ".config" / "autostart";
}

namespace {

// The value of `key` in a user-dirs.dirs file: KEY="$HOME/sub" or KEY="/absolute", with
// backslash escapes inside the quotes. None when absent or in another form.
std::optional<std::filesystem::path> userDir(const std::filesystem::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    std::optional<std::filesystem::path> found;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
        rest.remove_prefix(key.size() + 1);
        if (!rest.starts_with('"')) continue;
        rest.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value += rest[i];
            }
        }
        if (!closed) continue;
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            found = value == "$HOME" ? home() : home() / value.substr(6);
        } else if (value.starts_with('/')) {
            found = std::filesystem::path(value);
        }
    }
    return found;
}

}  // namespace

std::filesystem::path downloadDirectory() {
    if (auto root = env("ORBILANE_HOME")) return *root / "downloads";
    const auto configHome = xdg("XDG_CONFIG_HOME").value_or(home() / ".config");
    if (auto dir = userDir(configHome / "user-dirs.dirs", "XDG_DOWNLOAD_DIR")) return *dir;
    return home() / "Downloads";
}

std::optional<std::filesystem::path> runtimeDirectory() {
    if (auto root = env("ORBILANE_HOME")) return *root / "runtime";
    if (auto base = xdg("XDG_RUNTIME_DIR")) return *base / appFolder;
    return std::nullopt;
}

bool ensureDirectory(const std::filesystem::path& dir, unsigned mode) {
    if (dir.empty()) return false;
    const auto leafMode = static_cast<mode_t>(mode & 07777);
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT) return false;
        // Missing parents get the leaf's mode (less the umask), always searchable by us.
        const auto parent = dir.parent_path();
        if (!parent.empty() && parent != dir && !ensureParents(parent, leafMode | 0700)) return false;
        if (mkdir(dir.c_str(), leafMode) != 0 && errno != EEXIST) return false;
        if (stat(dir.c_str(), &info) != 0) return false;
    }
    if (!S_ISDIR(info.st_mode)) return false;
    if ((info.st_mode & 07777) != leafMode && chmod(dir.c_str(), leafMode) != 0) return false;
    return true;
}

}  // namespace orbilane::Paths
