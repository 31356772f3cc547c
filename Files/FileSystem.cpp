#include "Files/FileSystem.h"

#include "Platform/Paths.h"

namespace orbilane {

Place FileSystem::defaultPlace() const {
    if (!places().empty()) return places().front();
    return {"Root", rootUrl()};
}

Url FileSystem::tempDownloadsDirectory() {
    const auto runtime = Paths::runtimeDirectory();
    const auto folder = (runtime ? *runtime : Paths::cacheDirectory()) / "downloads";
    Paths::ensureDirectory(folder, 0700);
    return Url::fromFilePath(folder, true);
}

bool FileSystem::canCopy(const Url& source, const Url& destination) const {
    if (source.absolute() == destination.absolute()) return false;
    const bool sourceInside = isUnderRoot(source);
    const bool destinationInside = isUnderRoot(destination);
    if (!sourceInside && !source.isFileUrl()) return false;
    if (!destinationInside && !destination.isFileUrl()) return false;
    if (!sourceInside && !destinationInside) return false;
    return !destination.isUnder(source);
}

bool FileSystem::canCopy(const std::vector<Url>& sources, const Url& destination) const {
    for (const auto& source : sources) {
        if (!canCopy(source, destination)) return false;
    }
    return true;
}

bool FileSystem::canCopy(const FileItem& item, const Url& destination) const {
    return item.canRead() && canCopy(item.url(), destination);
}

bool FileSystem::canMove(const Url& source, const Url& destination) const {
    if (source.absolute() == destination.absolute()) return false;
    const bool sourceInside = isUnderRoot(source);
    const bool destinationInside = isUnderRoot(destination);
    if (!sourceInside && !source.isFileUrl()) return false;
    if (!destinationInside && !destination.isFileUrl()) return false;
    if (!sourceInside || !destinationInside) return false;
    return !destination.isUnder(source);
}

bool FileSystem::canMove(const FileItem& item, const Url& destination) const {
    return item.canModify() && canMove(item.url(), destination);
}

bool FileSystem::canOpenFile(const Url& url) const {
    if (url.hasDirectoryPath()) return false;
    return canCopy(std::vector<Url>{url}, tempDownloadsDirectory());
}

bool FileSystem::canOpenFile(const FileItem& item) const { return item.canRead() && canOpenFile(item.url()); }

std::string FileSystem::description(const Url& url) const {
    if (isOwn(url)) return "'" + url.path() + "' (" + name() + ")";
    if (url.isFileUrl()) return "'" + url.path() + "' (local)";
    return "'" + url.absolute().string() + "'";
}

}  // namespace orbilane
