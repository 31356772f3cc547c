#pragma once
// The program's place on the session bus: it owns org.zentrovia.OrbilaneFiles and answers
// org.freedesktop.Application there, as desktops start a D-Bus activatable program: `Open`
// hands it URLs. A second start finds the name taken and hands its URLs to the running one.

#include "Platform/DBus/DBusConnection.h"
#include "Platform/MainQueue.h"
#include "Platform/Result.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orbilane {

class FilesBus {
public:
    static constexpr const char* busName = "org.zentrovia.OrbilaneFiles";
    static constexpr const char* objectPath = "/org/zentrovia/OrbilaneFiles";
    static constexpr const char* applicationInterface = "org.freedesktop.Application";

    using UrlHandler = std::function<void(const std::vector<std::string>& urls)>;

    // Exports the interface (handlers on `queue`), then asks for the name. Fails with
    // DBusError::nameTaken when another instance has it.
    static Result<std::unique_ptr<FilesBus>, DBusError> claim(std::shared_ptr<DBusConnection> connection,
                                                              std::shared_ptr<MainQueue> queue, UrlHandler open);
    // Hands the URLs to the instance that owns the name.
    static Result<void, DBusError> handOver(DBusConnection& connection, const std::vector<std::string>& urls);

    FilesBus(std::shared_ptr<DBusConnection> connection, std::shared_ptr<DBusExportedObject> object);
    ~FilesBus();

private:
    std::shared_ptr<DBusConnection> connection_;
    std::shared_ptr<DBusExportedObject> object_;
};

}  // namespace orbilane
