#pragma once
// The notification packets: the phone's "kdeconnect.notification" (one per notification it
// posts, updates or removes) read key by key, and the packets we answer with. Readers check the
// packet type first; an absent key gives no value (a flag: false); a value of another type
// fails with the key's own error, except "title" and "text", which then read as absent. A flag
// is a JSON Boolean or number (not zero: true).

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <optional>
#include <string>
#include <vector>

namespace orbilane {

enum class NotificationError {
    wrongType,
    invalidRequest,
    invalidCancelRequest,
    invalidReplyIdRequest,
    invalidId,
    invalidAppName,
    invalidTicker,
    invalidActions,
    invalidClearableFlag,
    invalidCancelFlag,
    invalidAnswerFlag,
    invalidSilentFlag,
    invalidPayloadHash,
    partFileRenameFailed,
    copyFileFailed,
};

const char* toString(NotificationError error);

namespace NotificationPacket {

inline constexpr const char* type = "kdeconnect.notification";
inline constexpr const char* requestType = "kdeconnect.notification.request";
inline constexpr const char* replyType = "kdeconnect.notification.reply";
inline constexpr const char* actionType = "kdeconnect.notification.action";

template <class T>
using Read = Result<T, NotificationError>;

Read<bool> getRequestFlag(const DataPacket& packet);
Read<bool> getCancelFlag(const DataPacket& packet);
Read<std::optional<std::string>> getId(const DataPacket& packet);
Read<std::optional<std::string>> getPayloadHash(const DataPacket& packet);
Read<std::optional<std::string>> getAppName(const DataPacket& packet);
Read<std::optional<std::string>> getTicker(const DataPacket& packet);
Read<std::optional<std::string>> getTitle(const DataPacket& packet);
Read<std::optional<std::string>> getText(const DataPacket& packet);
Read<std::optional<std::string>> getReplyRequestId(const DataPacket& packet);
Read<std::optional<std::vector<std::string>>> getActions(const DataPacket& packet);
Read<bool> getAnswerFlag(const DataPacket& packet);
Read<bool> getSilentFlag(const DataPacket& packet);
Read<bool> getClearableFlag(const DataPacket& packet);

// What the display step takes of a notification, read in its order: "id", "appName" (not "KDE
// Connect", the phone application's own), "ticker", then the rest; the first reader that fails
// decides the error, the first rule broken the rejection.
struct Content {
    std::string id;
    std::string appName;
    std::string ticker;
    std::optional<std::string> title;
    std::optional<std::string> text;
    std::optional<std::string> requestReplyId;
    std::vector<std::string> actions;
    bool requestAnswer = false;
    bool silent = false;
    bool isClearable = false;

    // "text" when present (also when empty), else the ticker.
    const std::string& body() const { return text ? *text : ticker; }
};

enum class Rejection { missingId, missingAppName, fromKdeConnect, missingTicker };

struct ContentRead {
    std::optional<Content> content;
    std::optional<Rejection> rejection;
    std::optional<NotificationError> error;  // a reader failed
};

ContentRead readContent(const DataPacket& packet);

// The packets we send, each to the device the notification came from.
DataPacket replyPacket(const std::string& requestReplyId, const std::string& message);
DataPacket actionPacket(const std::string& action, const std::string& key);
DataPacket cancelPacket(const std::string& id);
DataPacket requestAllPacket();

}  // namespace NotificationPacket

}  // namespace orbilane
