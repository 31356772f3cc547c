#include "Platform/LoginItemService.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace orbilane {

namespace {

// Exec= quoting of desktop entries: the whole path in double quotes, with ", `, $ and \ escaped.
std::string quoteExec(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path desktopFile, std::string executable)
    : desktopFile_(std::move(desktopFile)), executable_(std::move(executable)) {}

std::shared_ptr<XdgAutostartLoginItem> XdgAutostartLoginItem::standard() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return std::make_shared<XdgAutostartLoginItem>(Paths::autostartDirectory() / "org.zentrovia.Orbilane.desktop",
                                                   ec ? std::string("orbilane") : self.string());
}

LoginItemService::Status XdgAutostartLoginItem::status() const {
    std::ifstream in(desktopFile_);
    if (!in) return Status::notRegistered;
    std::string line;
    while (std::getline(in, line)) {
        // A desktop may disable an entry in place instead of removing it.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return Status::notRegistered;
    }
    return Status::enabled;
}

bool XdgAutostartLoginItem::registerApp(std::string& error) {
    if (!Paths::ensureDirectory(desktopFile_.parent_path(), 0755)) {
        error = "cannot create " + desktopFile_.parent_path().string();
        return false;
    }
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Orbilane\n"
          << "Exec=" << quoteExec(executable_) << "\n"
          << "Icon=org.zentrovia.Orbilane\n"
          << "X-GNOME-Autostart-enabled=true\n";
    const std::string text = entry.str();
    auto temporary = desktopFile_;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + temporary.string();
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    if (ok) std::filesystem::rename(temporary, desktopFile_, ec);
    if (!ok || ec) {
        std::filesystem::remove(temporary, ec);
        error = "cannot write " + desktopFile_.string();
        return false;
    }
    return true;
}

bool XdgAutostartLoginItem::unregisterApp(std::string& error) {
    std::error_code ec;
    std::filesystem::remove(desktopFile_, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

void XdgAutostartLoginItem::openSystemSettingsLoginItems() {
    // Desktops differ and most have no page for autostart entries; the notice says what to do.
    Logger::general().info("Autostart entries live in {}", desktopFile_.parent_path().string());
}

}  // namespace orbilane
