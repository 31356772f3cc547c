#include "OrbilaneFiles/FilesBus.h"

#include "Platform/Log.h"

#include <map>

namespace orbilane {

namespace {

// The platform data of org.freedesktop.Application's calls; we use none of it.
using PlatformData = std::map<std::string, DBusValue>;

}  // namespace

Result<std::unique_ptr<FilesBus>, DBusError> FilesBus::claim(std::shared_ptr<DBusConnection> connection,
                                                             std::shared_ptr<MainQueue> queue, UrlHandler open) {
    auto shared = std::make_shared<UrlHandler>(std::move(open));
    DBusInterface application(applicationInterface);
    application
        .method("Activate", "a{sv}", "", [](DBusMethodInvocation call) { call.reply(); })
        .method("Open", "asa{sv}", "",
                [shared](DBusMethodInvocation call) {
                    const auto urls = call.args().empty() ? std::nullopt
                                                          : call.args()[0].get<std::vector<std::string>>();
                    if (!urls) {
                        call.fail({DBusError::invalidArgs, "Open takes a list of URLs"});
                        return;
                    }
                    call.reply();
                    (*shared)(*urls);
                })
        // The program has no actions.
        .method("ActivateAction", "sava{sv}", "", [](DBusMethodInvocation call) {
            call.fail({DBusError::invalidArgs, "No such action"});
        });
    auto object = connection->exportObject(objectPath, {std::move(application)}, queue);
    if (!object) return unexpected(object.error());
    if (auto named = connection->requestName(busName); !named) return unexpected(named.error());
    return std::make_unique<FilesBus>(std::move(connection), std::move(*object));
}

Result<void, DBusError> FilesBus::handOver(DBusConnection& connection, const std::vector<std::string>& urls) {
    DBusMethodCall call{busName, objectPath, applicationInterface, "Open", {urls, PlatformData{}}};
    // The running instance owns the name; never start another one for this.
    call.allowAutoStart = false;
    auto reply = connection.callSync(std::move(call));
    if (!reply) return unexpected(reply.error());
    return {};
}

FilesBus::FilesBus(std::shared_ptr<DBusConnection> connection, std::shared_ptr<DBusExportedObject> object)
    : connection_(std::move(connection)), object_(std::move(object)) {}

FilesBus::~FilesBus() {
    if (object_) object_->unexport();
    if (connection_) (void)connection_->releaseName(busName);
}

}  // namespace orbilane
