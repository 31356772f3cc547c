#include "Shared/AppDefaultsStore.h"

#include "Platform/Log.h"

namespace orbilane {

namespace {

using Json = UserDefaults::Json;

void logIllTyped(std::string_view key, const Json& value, const char* expected) {
    Logger::config().error("share store: {} holds a {}, not {}; read as absent", key, value.type_name(), expected);
}

std::optional<std::string> readString(std::string_view key, const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    if (!value->is_string()) {
        logIllTyped(key, *value, "a string");
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> readStrings(std::string_view key, const std::optional<Json>& value) {
    if (!value) return std::nullopt;
    if (!value->is_array()) {
        logIllTyped(key, *value, "an array of strings");
        return std::nullopt;
    }
    std::vector<std::string> strings;
    strings.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_string()) {
            logIllTyped(key, element, "a string in its array");
            return std::nullopt;
        }
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

// An object of strings, or none.
std::optional<std::map<std::string, std::string>> stringMap(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, std::string> map;
    for (const auto& [key, element] : value.items()) {
        if (!element.is_string()) return std::nullopt;
        map.emplace(key, element.get<std::string>());
    }
    return map;
}

std::optional<Json> entry(const Json& values, std::string_view key) {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return *it;
}

}  // namespace

const char* toString(ShareTransferStatus status) {
    return status == ShareTransferStatus::success ? "success" : "failed";
}

AppDefaultsStore AppDefaultsStore::appGroup() {
    return AppDefaultsStore(UserDefaults::sharedSuite(std::string(suiteName)));
}

AppDefaultsStore::AppDefaultsStore(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

double AppDefaultsStore::appLastHeartbeat() const {
    const auto value = defaults_->object(ShareKeys::appLastHeartbeat);
    if (!value) return 0.0;
    if (!value->is_number()) {
        logIllTyped(ShareKeys::appLastHeartbeat, *value, "a number");
        return 0.0;
    }
    return value->get<double>();
}

std::vector<std::map<std::string, std::string>> AppDefaultsStore::reachableDevices() const {
    const auto value = defaults_->object(ShareKeys::reachableDevices);
    if (!value) return {};
    std::vector<std::map<std::string, std::string>> devices;
    if (value->is_array()) {
        for (const auto& element : *value) {
            auto entry = stringMap(element);
            if (!entry) break;
            devices.push_back(std::move(*entry));
        }
        if (devices.size() == value->size()) return devices;
    }
    logIllTyped(ShareKeys::reachableDevices, *value, "an array of objects of strings");
    return {};
}

std::vector<std::map<std::string, std::string>> AppDefaultsStore::reachableDeviceEntries() const {
    const auto value = defaults_->object(ShareKeys::reachableDevices);
    if (!value) return {};
    if (!value->is_array()) {
        logIllTyped(ShareKeys::reachableDevices, *value, "an array of objects");
        return {};
    }
    std::vector<std::map<std::string, std::string>> devices;
    for (const auto& element : *value) {
        if (!element.is_object()) {
            logIllTyped(ShareKeys::reachableDevices, element, "an object in its array");
            continue;
        }
        std::map<std::string, std::string> entry;
        for (const auto& [key, field] : element.items()) {
            if (field.is_string()) entry.emplace(key, field.get<std::string>());
        }
        devices.push_back(std::move(entry));
    }
    return devices;
}

std::optional<std::string> AppDefaultsStore::selectedDevice() const {
    return readString(ShareKeys::selectedDevice, defaults_->object(ShareKeys::selectedDevice));
}

std::optional<std::vector<std::string>> AppDefaultsStore::fileBookmarks() const {
    return readStrings(ShareKeys::fileBookmarkData, defaults_->object(ShareKeys::fileBookmarkData));
}

std::optional<std::vector<std::string>> AppDefaultsStore::sharedTexts() const {
    return readStrings(ShareKeys::sharedTexts, defaults_->object(ShareKeys::sharedTexts));
}

std::map<std::string, std::string> AppDefaultsStore::transferStatuses() const {
    const auto value = defaults_->object(ShareKeys::transferStatuses);
    if (!value) return {};
    if (auto statuses = stringMap(*value)) return std::move(*statuses);
    logIllTyped(ShareKeys::transferStatuses, *value, "an object of strings");
    return {};
}

bool AppDefaultsStore::setAppLastHeartbeat(double secondsSince1970) {
    return defaults_->modify(
        [&](Json& values) { values[std::string(ShareKeys::appLastHeartbeat)] = secondsSince1970; });
}

bool AppDefaultsStore::setReachableDevices(const std::vector<ShareDeviceEntry>& devices) {
    Json list = Json::array();
    for (const auto& device : devices) {
        list.push_back({{"id", device.id}, {"name", device.name}, {"type", device.type}});
    }
    return defaults_->modify([&](Json& values) { values[std::string(ShareKeys::reachableDevices)] = std::move(list); });
}

ShareHandoffRecord AppDefaultsStore::takeHandoff() {
    const Json taken = defaults_->take({std::string(ShareKeys::selectedDevice),
                                        std::string(ShareKeys::fileBookmarkData), std::string(ShareKeys::sharedTexts)});
    ShareHandoffRecord record;
    record.selectedDevice = readString(ShareKeys::selectedDevice, entry(taken, ShareKeys::selectedDevice)).value_or("");
    record.bookmarks = readStrings(ShareKeys::fileBookmarkData, entry(taken, ShareKeys::fileBookmarkData))
                           .value_or(std::vector<std::string>{});
    record.texts =
        readStrings(ShareKeys::sharedTexts, entry(taken, ShareKeys::sharedTexts)).value_or(std::vector<std::string>{});
    return record;
}

bool AppDefaultsStore::setTransferStatus(const std::string& deviceId, ShareTransferStatus status) {
    return defaults_->modify([&](Json& values) {
        auto& table = values[std::string(ShareKeys::transferStatuses)];
        if (!stringMap(table)) {
            if (!table.is_null()) logIllTyped(ShareKeys::transferStatuses, table, "an object of strings");
            table = Json::object();
        }
        table[deviceId] = toString(status);
    });
}

bool AppDefaultsStore::writeHandoff(const ShareHandoffRecord& handoff) {
    return defaults_->modify([&](Json& values) {
        auto table = values.find(ShareKeys::transferStatuses);
        if (table != values.end() && table->is_object()) table->erase(handoff.selectedDevice);
        values[std::string(ShareKeys::selectedDevice)] = handoff.selectedDevice;
        values[std::string(ShareKeys::fileBookmarkData)] = handoff.bookmarks;
        values[std::string(ShareKeys::sharedTexts)] = handoff.texts;
    });
}

bool AppDefaultsStore::removeTransferStatuses() {
    return defaults_->modify([](Json& values) { values.erase(std::string(ShareKeys::transferStatuses)); });
}

}  // namespace orbilane
