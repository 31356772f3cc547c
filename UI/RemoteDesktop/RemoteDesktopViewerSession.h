#pragma once
// One viewed device: its window ("<device> — Remote Desktop"), the view, the status label
// over the picture, the UDP receiver (always listening), a relay receiver when the video comes
// through the relay, and the decoder. Holds no protocol: units go from the active receiver to
// the decoder, pictures from the decoder's mailbox to the view, input from the view to the
// owner's callbacks. Main thread.

#include "Platform/MainQueue.h"
#include "RemoteDisplay/DisplayStreamReceiver.h"
#include "RemoteDisplay/RelayChannel.h"
#include "Services/RemoteDisplay/RemoteViewer.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

class DisplayStreamDecoder;
class RelayStreamReceiver;
class RemoteDesktopView;
class RemoteDesktopViewerSession;

// The viewer's top-level window; tells its session when it closes or loses the focus.
class RemoteDesktopWindow : public QWidget {
public:
    RemoteDesktopWindow(std::weak_ptr<RemoteDesktopViewerSession> session);
    RemoteDesktopView* view = nullptr;
    QLabel* status = nullptr;
    void placeStatus();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::weak_ptr<RemoteDesktopViewerSession> session_;
};

class RemoteDesktopViewerSession final : public RemoteViewer,
                                          public std::enable_shared_from_this<RemoteDesktopViewerSession> {
    struct Passkey {};

public:
    static constexpr int minWidth = 420, maxWidth = 2560, minHeight = 210, maxHeight = 1600;
    static constexpr std::chrono::milliseconds hintHideDelay{2500};
    static constexpr int statusBottomMargin = 40;

    struct Options {
        std::shared_ptr<MainQueue> queue;  // null: MainQueue::main()
        DisplayStreamReceiver::Options receiver;
        RelayChannelOpener openRelayChannel;  // null: the relay transport's
        // The screen area a window may use; null: the window's screen, else the primary one.
        std::function<std::optional<QRect>()> availableGeometry;
    };

    static std::shared_ptr<RemoteDesktopViewerSession> create(const std::string& deviceId, const std::string& deviceName,
                                                              const std::string& codec, Options options = {});
    RemoteDesktopViewerSession(Passkey, std::string deviceId, std::string deviceName, Options options);
    ~RemoteDesktopViewerSession() override;

    // RemoteViewer
    void setTouchMode(bool touchMode) override;
    void openWindow(int initialWidth, int initialHeight) override;
    void useRelayChannel(const std::string& token) override;
    void setInputRate(double hz) override;
    void showStatus(const std::string& text) override;
    void applyRemoteCursor(std::optional<std::vector<std::uint8_t>> image, double hotX, double hotY,
                           bool visible) override;
    void setAllowedSources(const std::vector<std::string>& ipv4Addresses) override;
    void setPictureSize(int width, int height) override;
    void stop() override;
    const std::string& deviceId() const override { return deviceId_; }
    std::optional<std::string> relayChannelToken() const override { return relayChannelToken_; }
    std::int64_t packetsReceived() const override;
    std::int64_t framesCompleted() const override;
    std::uint16_t boundPort() const override;
    std::vector<std::string> addresses() const override;

    bool touchMode() const { return touchMode_; }
    bool hevc() const { return hevc_; }
    // Fits the window to the video within the screen, keeping its centre.
    void resizeToContent(int width, int height);

    RemoteDesktopWindow* window() const { return window_.get(); }
    RemoteDesktopView* view() const;
    QLabel* statusLabel() const;
    int hintGeneration() const { return hintGeneration_; }
    const std::shared_ptr<DisplayStreamDecoder>& decoder() const { return decoder_; }

    // From the window.
    void windowClosed();
    void windowDeactivated();

private:
    bool start(bool hevc);
    void captureChanged(bool captured);
    void hideStatus();
    void showLabel(const QString& text);
    void pictureArrived();
    std::optional<QRect> screenArea() const;

    std::string deviceId_;
    std::string deviceName_;
    Options options_;
    std::shared_ptr<MainQueue> queue_;
    bool hevc_ = true;
    bool touchMode_ = false;
    int hintGeneration_ = 0;
    bool stopped_ = false;
    std::shared_ptr<DisplayStreamReceiver> receiver_;
    std::shared_ptr<RelayStreamReceiver> relayReceiver_;
    std::optional<std::string> relayChannelToken_;
    std::shared_ptr<DisplayStreamDecoder> decoder_;
    std::unique_ptr<RemoteDesktopWindow> window_;
    std::shared_ptr<std::atomic<bool>> wakePending_ = std::make_shared<std::atomic<bool>>(false);
};

class RemoteDesktopViewerFactory final : public RemoteViewerFactory {
public:
    explicit RemoteDesktopViewerFactory(RemoteDesktopViewerSession::Options options = {}) : options_(std::move(options)) {}
    std::shared_ptr<RemoteViewer> make(const std::string& deviceId, const std::string& deviceName,
                                       const std::string& codec) override {
        return RemoteDesktopViewerSession::create(deviceId, deviceName, codec, options_);
    }

private:
    RemoteDesktopViewerSession::Options options_;
};

}  // namespace orbilane
