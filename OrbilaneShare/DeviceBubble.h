#pragma once
// One device on the share sheet: a round button with the device's symbol and its name under
// it. A ring shows the transfer (pulsing while it runs, green when sent, red when it failed),
// and so does a line under the name ("Sending…", "Sent", "Failed"); a flash marks the result
// for 1.5 s, and the disc is tinted under the pointer while a click would send. Timers run on
// the main queue, so tests move them on a virtual clock.

#include "OrbilaneShare/ShareViewModel.h"
#include "Platform/MainQueue.h"

#include <QAbstractButton>
#include <QString>

#include <memory>
#include <optional>

namespace orbilane {

class DeviceBubble final : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr auto flashDuration = std::chrono::milliseconds(1500);
    static constexpr auto flashFadeIn = std::chrono::milliseconds(200);
    static constexpr auto flashFadeOut = std::chrono::milliseconds(500);
    // One frame of the pulse and the fades.
    static constexpr auto frameStep = std::chrono::milliseconds(40);
    // Room for the 56-point disc and its ring.
    static constexpr int iconSize = 60;
    static constexpr int nameWidth = 72;

    DeviceBubble(QString name, QString type, DeviceTransferStatus status, std::shared_ptr<MainQueue> queue,
                 QWidget* parent = nullptr);
    ~DeviceBubble() override;

    const QString& name() const { return name_; }
    // The symbol drawn ("iphone", "display", ...).
    const std::string& symbolName() const { return symbolName_; }
    DeviceTransferStatus status() const { return status_; }
    // A change runs the status handler; showing the same status again does nothing.
    void setStatus(DeviceTransferStatus status);

    bool isHovering() const { return hovering_; }
    bool ringBreathing() const { return breathing_; }
    bool flashShown() const { return flash_; }
    // How much of the flash is drawn now: it fades in when shown and out once hidden.
    double flashOpacity() const;
    // The ring's opacity now (1 when steady).
    double ringOpacity() const;
    bool discTinted() const;
    // The name as drawn, on one line and cut to fit.
    QString displayedName() const;
    // The line under the name: "Sending…", "Sent" or "Failed"; empty while idle.
    QString statusText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void updateToolTip();
    void startBreathing();
    void stopBreathing();
    // Repaints on the main queue's clock while the ring pulses or the flash fades.
    void animate();
    bool animating() const;

    QString name_;
    std::string symbolName_;
    DeviceTransferStatus status_;
    std::shared_ptr<MainQueue> queue_;
    bool hovering_ = false;
    bool breathing_ = false;
    bool flash_ = false;
    MainQueue::Clock::time_point breathingSince_{};
    std::optional<MainQueue::Clock::time_point> flashShownAt_;
    std::optional<MainQueue::Clock::time_point> flashHiddenAt_;
    std::shared_ptr<ScheduledCall> frameCall_;
    std::shared_ptr<ScheduledCall> flashCall_;
};

}  // namespace orbilane
