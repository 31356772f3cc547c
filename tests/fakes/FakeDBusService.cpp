#include "fakes/FakeDBusService.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orbilane::testing {

FakeDBusService::FakeDBusService(const std::string& address, const std::string& name) {
    auto connection = DBusConnection::openAddress(address);
    if (!connection) {
        ADD_FAILURE() << "FakeDBusService: cannot connect to " << address << ": " << connection.error().describe();
        return;
    }
    connection_ = std::move(connection).value();
    ready_ = true;
    if (!name.empty()) {
        auto owned = connection_->requestName(name);
        if (!owned) ADD_FAILURE() << "FakeDBusService: cannot own " << name << ": " << owned.error().describe();
        ready_ = owned.hasValue();
    }
}

FakeDBusService::~FakeDBusService() {
    disconnect();
    std::vector<DBusMethodInvocation> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
}

void FakeDBusService::disconnect() {
    if (connection_) connection_->close();
}

std::shared_ptr<DBusExportedObject> FakeDBusService::add(const std::string& path, std::vector<DBusInterface> interfaces) {
    if (!connection_) return nullptr;
    for (auto& interface : interfaces) {
        for (auto& method : interface.methods()) {
            method.handler = [this, handler = std::move(method.handler)](DBusMethodInvocation call) {
                {
                    std::lock_guard lock(mutex_);
                    calls_.push_back({call.sender(), call.path(), call.interface(), call.member(), call.args()});
                }
                called_.notify_all();
                if (handler) {
                    handler(std::move(call));
                } else {
                    call.reply();
                }
            };
        }
    }
    auto object = connection_->exportObject(path, std::move(interfaces), DBusConnection::busThread);
    if (!object) {
        ADD_FAILURE() << "FakeDBusService: cannot export " << path << ": " << object.error().describe();
        return nullptr;
    }
    objects_.push_back(std::move(object).value());
    return objects_.back();
}

void FakeDBusService::addObjectManager(const std::string& path) {
    if (!connection_) return;
    auto manager = connection_->addObjectManager(path);
    if (!manager) {
        ADD_FAILURE() << "FakeDBusService: no object manager at " << path << ": " << manager.error().describe();
        return;
    }
    registrations_.push_back(std::move(manager).value());
}

DBusMethodHandler FakeDBusService::hold() {
    return [this](DBusMethodInvocation call) {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(call));
    };
}

std::size_t FakeDBusService::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::vector<FakeDBusService::Call> FakeDBusService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeDBusService::called(const std::string& member) const {
    std::lock_guard lock(mutex_);
    return std::any_of(calls_.begin(), calls_.end(), [&](const Call& call) { return call.member == member; });
}

std::optional<FakeDBusService::Call> FakeDBusService::waitForCall(const std::string& member,
                                                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    called_.wait_for(lock, timeout, [&] {
        auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.member == member; });
        if (it != calls_.end()) found = *it;
        return found.has_value();
    });
    return found;
}

}  // namespace orbilane::testing
