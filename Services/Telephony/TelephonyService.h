#pragma once
// A paired phone's calls and text messages on the desktop: a ringing call shows "Incoming
// call from …" with "Mute" (which silences the phone's ringer), a missed call replaces it, an
// answered or cancelled call withdraws it. The parts of an incoming SMS are gathered per
// device and number for 5 s after the last part and shown as one "SMS from …" notification
// with a reply field. A batch that comes within 10 s of the conversation's shown notification
// continues its text; a later message is added on a new line.
// "Send SMS" opens the compose window for the device.
//
// Nothing a phone sends can grow without bound: parts per batch, open batches per device and
// the merged text are capped, each drop logged. A reply or "Mute" that cannot reach the phone
// leaves a "not sent" notice with the typed text; a compose-window send that cannot go out
// keeps the window open and says which numbers were not sent.
//
// Main thread.

#include "Core/Devices/Service.h"
#include "Platform/MainQueue.h"
#include "Platform/UserNotificationCenter.h"
#include "Services/Telephony/SmsComposer.h"
#include "Services/UserNotificationManager.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class DeviceManager;

// The media-pause mark of a ringing call. Setting and clearing it hands one event each to the
// application (`sink`: 20 paused, 19 resumed); nothing on this desktop reacts to them.
class AudioManager {
public:
    static constexpr int pauseEvent = 20;
    static constexpr int resumeEvent = 19;

    void pauseMediaPlayers();
    void resumeMediaPlayers();
    bool isMarked() const { return !mediaPlayersWerePaused.empty(); }

    std::map<std::string, bool> mediaPlayersWerePaused;
    std::function<void(int event)> sink;
};

class TelephonyService final : public Service, public std::enable_shared_from_this<TelephonyService> {
    struct Passkey {};

public:
    static constexpr const char* handlerName = "Orbilane.TelephonyService";
    static constexpr const char* notificationPrefix = "org.zentrovia.services.telephony.";
    static constexpr const char* deviceIdKey = "org.zentrovia.services.telephony.notification.deviceId";
    static constexpr const char* eventKey = "org.zentrovia.services.telephony.notification.event";
    static constexpr const char* phoneNumberKey = "org.zentrovia.services.telephony.notification.phoneNumber";
    static constexpr const char* unknownNumber = "Unknown Number";
    static constexpr std::chrono::milliseconds smsBatchDelay{5000};
    // A batch shown within this time of the conversation's shown notification continues its
    // text; a later one starts a new line.
    static constexpr std::chrono::milliseconds smsContinuationWindow{10000};

    struct Limits {
        std::size_t maxPartsPerBatch = 64;
        std::size_t maxBatchesPerDevice = 32;
        // Bytes of a notification's text after merging; older text goes first.
        std::size_t maxMergedTextBytes = 16 * 1024;
    };

    struct Environment {
        std::shared_ptr<UserNotificationCenter> center;
        // Where "Send SMS" looks the device up when the user sends.
        std::weak_ptr<DeviceManager> deviceManager;
        // Makes the compose window on first use; none: "Send SMS" does nothing.
        std::function<std::shared_ptr<SmsComposer>()> makeComposer;
        // The image file shown with call ("Phone") and SMS ("Messages") notifications; none
        // for no image.
        std::function<std::optional<std::filesystem::path>(const std::string& name)> imageResource;
        // Null: MainQueue::main().
        std::shared_ptr<MainQueue> mainQueue;
        Limits limits;
    };

    // The program's images, as Qt resources that the notification center decodes.
    static std::optional<std::filesystem::path> qtImageResource(const std::string& name);

    static std::shared_ptr<TelephonyService> create(Environment environment);
    TelephonyService(Passkey, Environment environment);

    // Local identifiers: the call notification of a device and the SMS notification of one of
    // its conversations (none when the device id is not UTF-8).
    static std::optional<std::string> callIdentifier(const std::string& deviceId);
    static std::optional<std::string> smsIdentifier(const std::string& deviceId,
                                                    const std::optional<std::string>& phoneNumber);

    // The presenter's handler: "Mute" and SMS replies.
    static ActionDisposition handleAction(const UserNotificationResponse& response,
                                          const UserNotificationContext& context);

    // Service
    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>&) override {}
    void cleanup(const std::shared_ptr<Device>&) override {}
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;

    AudioManager& audioManager() { return audioManager_; }
    std::size_t pendingBatchCount() const { return pendingSMSPackets_.size(); }
    const std::shared_ptr<SmsComposer>& composer() const { return composer_; }

private:
    struct Batch {
        std::string deviceId;
        std::vector<DataPacket> packets;
        std::shared_ptr<ScheduledCall> timer;
    };

    std::optional<std::string> notificationId(const DataPacket& packet, const Device& device) const;
    void showRingingNotification(const DataPacket& packet, const std::shared_ptr<Device>& device);
    void showMissedCallNotification(const DataPacket& packet, const std::shared_ptr<Device>& device);
    void showSmsNotification(const DataPacket& packet, const std::string& deviceId, const std::string& deviceName);
    void hideNotification(const DataPacket& packet, const std::shared_ptr<Device>& device);
    void handleSMSPacket(const DataPacket& packet, const std::shared_ptr<Device>& device);
    void flushBatch(const std::string& key, const std::string& deviceName);
    void attachImage(UserNotificationRequest& request, const std::string& name) const;
    void sendFromComposer(SmsComposer& composer, const std::string& deviceId);

    const Environment environment_;
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<UserNotificationCenter> center_;
    std::map<std::string, Batch> pendingSMSPackets_;
    std::shared_ptr<SmsComposer> composer_;
    AudioManager audioManager_;
    // A compose-window send whose completions are still out.
    bool sending_ = false;
};

}  // namespace orbilane
