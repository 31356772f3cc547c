#pragma once
// Launch at login. On Linux this is an XDG autostart entry for the main program.

#include <filesystem>
#include <memory>
#include <string>

namespace orbilane {

class LoginItemService {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~LoginItemService() = default;
    virtual Status status() const = 0;
    // False, with a reason in `error`, when the entry could not be written or removed.
    virtual bool registerApp(std::string& error) = 0;
    virtual bool unregisterApp(std::string& error) = 0;
    // Shows the user where login items are managed, where the desktop has such a place.
    virtual void openSystemSettingsLoginItems() = 0;
};

class XdgAutostartLoginItem final : public LoginItemService {
public:
    XdgAutostartLoginItem(std::filesystem::path desktopFile, std::string executable);

    // <autostart dir>/org.zentrovia.Orbilane.desktop starting this process's executable.
    static std::shared_ptr<XdgAutostartLoginItem> standard();

    Status status() const override;
    bool registerApp(std::string& error) override;
    bool unregisterApp(std::string& error) override;
    void openSystemSettingsLoginItems() override;

    const std::filesystem::path& desktopFile() const { return desktopFile_; }

private:
    std::filesystem::path desktopFile_;
    std::string executable_;
};

}  // namespace orbilane
