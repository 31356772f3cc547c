#pragma once
// The store that the tray program and the share program both open: one user-defaults suite
// changed by two processes (UserDefaults::sharedSuite), with the keys of the hand-off and
// their typed getters. docs/handoff.md is the contract; this is its one implementation.
//
// A value of another type than its key's reads as absent, and is logged.

#include "Platform/UserDefaults.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

namespace ShareKeys {
// Seconds since 1970 as a double; 0.0 once the tray program has quit.
inline constexpr std::string_view appLastHeartbeat = "org.zentrovia.share.appLastHeartbeat";
// [{"id", "name", "type"}], the paired reachable devices.
inline constexpr std::string_view reachableDevices = "org.zentrovia.share.reachableDevices";
// The hand-off, written whole by the share program, taken whole by the tray program.
inline constexpr std::string_view selectedDevice = "org.zentrovia.share.selectedDevice";
inline constexpr std::string_view fileBookmarkData = "org.zentrovia.share.fileBookmarkData";
inline constexpr std::string_view sharedTexts = "org.zentrovia.share.sharedTexts";
// {device id: "success" | "failed"}.
inline constexpr std::string_view transferStatuses = "org.zentrovia.share.transferStatuses";
}  // namespace ShareKeys

// One entry of the reachable-device list as the tray program writes it.
struct ShareDeviceEntry {
    std::string id;
    std::string name;
    std::string type;  // "unknown", "desktop", "laptop", "phone", "tablet" or "tv"
};

// One hand-off. Bookmarks are absolute URIs ("file:///home/me/a.txt", "https://…").
struct ShareHandoffRecord {
    std::string selectedDevice;  // empty: none
    std::vector<std::string> bookmarks;
    std::vector<std::string> texts;
};

enum class ShareTransferStatus { success, failed };
// "success", "failed": the words stored per device.
const char* toString(ShareTransferStatus status);

class AppDefaultsStore {
public:
    // Not the main program's own defaults file: <config dir>/org.zentrovia.Orbilane.share.json.
    static constexpr std::string_view suiteName = "org.zentrovia.Orbilane.share";

    // The suite in the program's config directory.
    static AppDefaultsStore appGroup();
    explicit AppDefaultsStore(std::shared_ptr<UserDefaults> defaults);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

    // ---- Typed getters

    // 0 when absent.
    double appLastHeartbeat() const;
    // Empty unless the value is an array of objects whose values are all strings.
    std::vector<std::map<std::string, std::string>> reachableDevices() const;
    // The share program's reading of the same list: an element that is not an object is left
    // out and a value that is not a string reads as absent, so one bad entry hides no other.
    std::vector<std::map<std::string, std::string>> reachableDeviceEntries() const;
    std::optional<std::string> selectedDevice() const;
    // Absent unless every element is a string.
    std::optional<std::vector<std::string>> fileBookmarks() const;
    std::optional<std::vector<std::string>> sharedTexts() const;
    // Empty unless the value is an object whose values are all strings.
    std::map<std::string, std::string> transferStatuses() const;

    // ---- Changes; each is one locked step, false when it could not be stored (logged).

    // The tray program.
    bool setAppLastHeartbeat(double secondsSince1970);
    bool setReachableDevices(const std::vector<ShareDeviceEntry>& devices);
    // Reads and removes all three hand-off keys at once, whatever they hold, so that no part
    // of this hand-off can travel with a later one. Absent or ill-typed values read as empty.
    ShareHandoffRecord takeHandoff();
    // Sets the device's entry, keeping the others (a table of another type starts afresh).
    bool setTransferStatus(const std::string& deviceId, ShareTransferStatus status);

    // The share program.
    // Removes the device's earlier status and writes all three hand-off keys, empty lists too,
    // so that nothing of an earlier hand-off stays behind.
    bool writeHandoff(const ShareHandoffRecord& handoff);
    bool removeTransferStatuses();

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace orbilane
