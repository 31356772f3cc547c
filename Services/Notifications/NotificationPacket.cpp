#include "Services/Notifications/NotificationPacket.h"

#include <array>

namespace orbilane {

const char* toString(NotificationError error) {
    static constexpr std::array names = {
        "wrongType",          "invalidRequest",       "invalidCancelRequest", "invalidReplyIdRequest",
        "invalidId",          "invalidAppName",       "invalidTicker",        "invalidActions",
        "invalidClearableFlag", "invalidCancelFlag",  "invalidAnswerFlag",    "invalidSilentFlag",
        "invalidPayloadHash", "partFileRenameFailed", "copyFileFailed",
    };
    return names[static_cast<std::size_t>(error)];
}

namespace NotificationPacket {

namespace {

// The value under `key`; null when the body has none. Fails on a packet of another type.
Read<const Json*> lookup(const DataPacket& packet, const char* key) {
    if (packet.type != type) return unexpected(NotificationError::wrongType);
    if (!packet.body.is_object()) return static_cast<const Json*>(nullptr);
    auto found = packet.body.find(key);
    return found == packet.body.end() ? nullptr : &*found;
}

Read<std::optional<std::string>> readString(const DataPacket& packet, const char* key, NotificationError error) {
    auto value = lookup(packet, key);
    if (!value) return unexpected(value.error());
    if (!*value) return std::optional<std::string>();
    if (!(*value)->is_string()) return unexpected(error);
    return std::optional<std::string>((*value)->get<std::string>());
}

// "title" and "text": another type reads as absent.
Read<std::optional<std::string>> readLenientString(const DataPacket& packet, const char* key) {
    auto value = lookup(packet, key);
    if (!value) return unexpected(value.error());
    if (!*value || !(*value)->is_string()) return std::optional<std::string>();
    return std::optional<std::string>((*value)->get<std::string>());
}

Read<bool> readFlag(const DataPacket& packet, const char* key, NotificationError error) {
    auto value = lookup(packet, key);
    if (!value) return unexpected(value.error());
    if (!*value) return false;
    auto flag = jsonFlag(**value);
    if (!flag) return unexpected(error);
    return *flag;
}

}  // namespace

Read<bool> getRequestFlag(const DataPacket& packet) {
    return readFlag(packet, "request", NotificationError::invalidRequest);
}
Read<bool> getCancelFlag(const DataPacket& packet) {
    return readFlag(packet, "isCancel", NotificationError::invalidCancelFlag);
}
Read<std::optional<std::string>> getId(const DataPacket& packet) {
    return readString(packet, "id", NotificationError::invalidId);
}
Read<std::optional<std::string>> getPayloadHash(const DataPacket& packet) {
    return readString(packet, "payloadHash", NotificationError::invalidPayloadHash);
}
Read<std::optional<std::string>> getAppName(const DataPacket& packet) {
    return readString(packet, "appName", NotificationError::invalidAppName);
}
Read<std::optional<std::string>> getTicker(const DataPacket& packet) {
    return readString(packet, "ticker", NotificationError::invalidTicker);
}
Read<std::optional<std::string>> getTitle(const DataPacket& packet) { return readLenientString(packet, "title"); }
Read<std::optional<std::string>> getText(const DataPacket& packet) { return readLenientString(packet, "text"); }
Read<std::optional<std::string>> getReplyRequestId(const DataPacket& packet) {
    return readString(packet, "requestReplyId", NotificationError::invalidReplyIdRequest);
}

Read<std::optional<std::vector<std::string>>> getActions(const DataPacket& packet) {
    auto value = lookup(packet, "actions");
    if (!value) return unexpected(value.error());
    if (!*value) return std::optional<std::vector<std::string>>();
    if (!(*value)->is_array()) return unexpected(NotificationError::invalidActions);
    std::vector<std::string> titles;
    titles.reserve((*value)->size());
    for (const auto& title : **value) {
        if (!title.is_string()) return unexpected(NotificationError::invalidActions);
        titles.push_back(title.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(titles));
}

Read<bool> getAnswerFlag(const DataPacket& packet) {
    return readFlag(packet, "requestAnswer", NotificationError::invalidAnswerFlag);
}
Read<bool> getSilentFlag(const DataPacket& packet) {
    return readFlag(packet, "silent", NotificationError::invalidSilentFlag);
}
Read<bool> getClearableFlag(const DataPacket& packet) {
    return readFlag(packet, "isClearable", NotificationError::invalidClearableFlag);
}

ContentRead readContent(const DataPacket& packet) {
    ContentRead read;
    Content content;
    auto fail = [&read](NotificationError error) {
        read.error = error;
        return read;
    };
    auto reject = [&read](Rejection rejection) {
        read.rejection = rejection;
        return read;
    };

    auto id = getId(packet);
    if (!id) return fail(id.error());
    if (!*id) return reject(Rejection::missingId);
    content.id = std::move(**id);
    auto appName = getAppName(packet);
    if (!appName) return fail(appName.error());
    if (!*appName) return reject(Rejection::missingAppName);
    content.appName = std::move(**appName);
    if (content.appName == "KDE Connect") return reject(Rejection::fromKdeConnect);
    auto ticker = getTicker(packet);
    if (!ticker) return fail(ticker.error());
    if (!*ticker) return reject(Rejection::missingTicker);
    content.ticker = std::move(**ticker);

    content.title = getTitle(packet).valueOr(std::nullopt);
    content.text = getText(packet).valueOr(std::nullopt);
    auto replyId = getReplyRequestId(packet);
    if (!replyId) return fail(replyId.error());
    content.requestReplyId = std::move(*replyId);
    auto actions = getActions(packet);
    if (!actions) return fail(actions.error());
    if (*actions) content.actions = std::move(**actions);
    auto answer = getAnswerFlag(packet);
    if (!answer) return fail(answer.error());
    content.requestAnswer = *answer;
    auto silent = getSilentFlag(packet);
    if (!silent) return fail(silent.error());
    content.silent = *silent;
    auto clearable = getClearableFlag(packet);
    if (!clearable) return fail(clearable.error());
    content.isClearable = *clearable;
    read.content = std::move(content);
    return read;
}

DataPacket replyPacket(const std::string& requestReplyId, const std::string& message) {
    return DataPacket(replyType, Json{{"requestReplyId", requestReplyId}, {"message", message}});
}

DataPacket actionPacket(const std::string& action, const std::string& key) {
    return DataPacket(actionType, Json{{"action", action}, {"key", key}});
}

DataPacket cancelPacket(const std::string& id) { return DataPacket(requestType, Json{{"cancel", id}}); }

DataPacket requestAllPacket() { return DataPacket(requestType, Json{{"request", true}}); }

}  // namespace NotificationPacket

}  // namespace orbilane
