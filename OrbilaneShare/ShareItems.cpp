#include "OrbilaneShare/ShareItems.h"

#include "Core/Utils/Url.h"
#include "Platform/Log.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace orbilane {

namespace {

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The scheme of "scheme:..." text, lower-cased; none for text that does not start with one.
std::optional<std::string> schemeOf(const std::string& argument) {
    const auto colon = argument.find(':');
    if (colon == std::string::npos || colon < 2) return std::nullopt;  // "C:" and "" are no scheme
    if (!std::isalpha(static_cast<unsigned char>(argument[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(argument[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return lowered(argument.substr(0, colon));
}

// The absolute path of a local file: URI; none (logged) for another host or a bad URI.
std::optional<std::string> pathOfFileUri(const std::string& argument) {
    // The scheme in any case ("FILE:"), read as "file:".
    const auto url = Url::parse("file" + argument.substr(4));
    if (!url || !url->isFileUrl()) {
        Logger::sharing().error("Not a usable file URI, left out: {}", argument);
        return std::nullopt;
    }
    const auto& host = url->host();
    if (host && !host->empty() && lowered(*host) != "localhost") {
        Logger::sharing().error("A file URI of another host, left out: {}", argument);
        return std::nullopt;
    }
    std::string path = url->path();
    if (path.empty() || path.front() != '/') {
        Logger::sharing().error("A file URI without an absolute path, left out: {}", argument);
        return std::nullopt;
    }
    return path;
}

std::string nameForLog(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

ShareCommandLine parseShareArguments(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& workingDirectory) {
    ShareCommandLine result;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && (argument == "--help" || argument == "-h")) {
            result.help = true;
            return result;
        }
        if (!optionsEnded && argument == "--text") {
            if (i + 1 >= arguments.size()) {
                result.error = "--text needs a text";
                return result;
            }
            result.items.push_back({ShareArgument::Kind::text, arguments[++i]});
            continue;
        }
        if (!optionsEnded && argument.size() > 2 && argument.rfind("--", 0) == 0) {
            result.error = "unknown option " + argument;
            return result;
        }
        if (argument.empty()) continue;
        const auto scheme = schemeOf(argument);
        if (scheme == "file") {
            if (auto path = pathOfFileUri(argument)) result.items.push_back({ShareArgument::Kind::file, *path});
        } else if (scheme && argument.compare(scheme->size(), 3, "://") == 0) {
            // A web address travels as text.
            result.items.push_back({ShareArgument::Kind::text, argument});
        } else {
            const std::filesystem::path path(argument);
            const auto absolute = path.is_absolute() ? path : workingDirectory / path;
            result.items.push_back({ShareArgument::Kind::file, absolute.string()});
        }
    }
    if (result.items.empty() && result.error.empty()) result.error = "nothing to share";
    return result;
}

CollectedItems collectShareItems(const std::vector<ShareArgument>& items) {
    CollectedItems collected;
    for (const auto& item : items) {
        if (item.kind == ShareArgument::Kind::text) {
            collected.texts.push_back(item.value);
            continue;
        }
        // stat, not open: opening a FIFO would wait for a writer.
        struct stat info {};
        if (::stat(item.value.c_str(), &info) != 0) {
            Logger::sharing().error("Failed to create bookmark for {}: {}", nameForLog(item.value),
                                    std::strerror(errno));
            continue;
        }
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            Logger::sharing().error("Refusing {}: not a regular file or folder; reading it could stall the upload",
                                    nameForLog(item.value));
            continue;
        }
        collected.bookmarks.push_back(Url::fromFilePath(item.value, S_ISDIR(info.st_mode)).string());
    }
    return collected;
}

}  // namespace orbilane
