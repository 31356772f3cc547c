#pragma once
// The program's fourteen device services in registration order, with the ids and capability
// sets each service takes as its constants. Adding a service is one line here and a folder of
// its own under Services/; the line's `make` is what registers it in the program. A line
// without one is a slot for a service not built yet. `make` takes what the application shares
// with its services.

#include "Platform/InputCapture.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class AlertPresenter;
class DesktopShareConsent;
class DisplayPower;
class DisplaySessionFactory;
class RemoteViewerFactory;
class UsbBackend;
class BrowserPagePresenter;
class CaptureHud;
class Clipboard;
class NowPlayingCenter;
class RemoteCommandCenter;
struct NowPlayingArtwork;
class Configuration;
class DeviceManager;
class FilePicker;
class InputInjector;
class PowerSource;
class RingWindow;
class Service;
class ShareHandoffChannel;
class SmsComposer;
class SoundPlayer;
class UrlOpener;
class UserNotificationCenter;
class UserNotificationManager;

// The application's long-lived objects the services are built over.
struct ServiceContext {
    std::shared_ptr<UserNotificationCenter> notifications;
    // The center's presenter; made before any service.
    std::shared_ptr<UserNotificationManager> presenter;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<DeviceManager> deviceManager;
    // Makes the SMS compose window on first use; none in programs without windows.
    std::function<std::shared_ptr<SmsComposer>()> smsComposer;
    std::shared_ptr<PowerSource> powerSource;  // the desktop's battery
    std::shared_ptr<SoundPlayer> ringSound;    // find my device's ringing
    std::shared_ptr<RingWindow> ringWindow;
    // The desktop's now-playing entry and remote commands; null: kept in memory only.
    std::shared_ptr<NowPlayingCenter> nowPlaying = nullptr;
    std::shared_ptr<RemoteCommandCenter> remoteCommands = nullptr;
    // Loads album art; null: a check of the file's magic number.
    std::function<std::optional<NowPlayingArtwork>(const std::filesystem::path&)> loadAlbumArt = nullptr;
    std::shared_ptr<Configuration> configuration;
    // Remote input both ways; a service whose pieces are missing is not made.
    std::shared_ptr<InputInjector> inputInjector;
    std::shared_ptr<InputCapture> inputCapture;
    std::shared_ptr<CaptureHud> captureHud;
    std::shared_ptr<AlertPresenter> alerts;
    // The desktop's double-click rule for captured clicks.
    ClickSettings clickSettings;
    // The control center's browser page, where "Browse Files" shows its progress and the
    // phone's files; none: the pages are not shown.
    std::shared_ptr<BrowserPagePresenter> browserPages;
    // The hand-off with the share program, where transfer statuses go.
    std::shared_ptr<ShareHandoffChannel> shareChannel;
    // The desktop's opener of files and links, and its file picker.
    std::shared_ptr<UrlOpener> opener;
    std::shared_ptr<FilePicker> filePicker;
    // The remote display: sessions (none: the service is not made), the desktop-share question,
    // the desktop's power holds, the USB bus (none: no USB path), and the Bluetooth LE pause.
    std::shared_ptr<DisplaySessionFactory> displaySessions;
    std::shared_ptr<DesktopShareConsent> desktopShareConsent;
    std::shared_ptr<DisplayPower> displayPower;
    std::shared_ptr<UsbBackend> usbBackend;
    std::function<void(bool paused)> pauseBluetooth;
    // Windows that show a device's screen; none: no "Device Access".
    std::shared_ptr<RemoteViewerFactory> remoteViewers;
};

struct ServiceDescriptor {
    const char* name;
    const char* serviceId;
    std::set<std::string> incomingCapabilities;
    std::set<std::string> outgoingCapabilities;
    // Creates the service in its initial state; none while the service is not built.
    std::function<std::shared_ptr<Service>(const ServiceContext&)> make = nullptr;
};

const std::vector<ServiceDescriptor>& knownServices();
// The descriptor with this id; aborts on an unknown id (a programming error).
const ServiceDescriptor& knownService(std::string_view serviceId);

}  // namespace orbilane
