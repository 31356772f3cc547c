#include "UI/RemoteDesktop/RemoteDesktopViewerSession.h"

#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "RemoteDisplay/RelayStreamReceiver.h"
#include "UI/RemoteDesktop/RemoteDesktopView.h"
#include "UI/RemoteDesktop/WindowProportions.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace orbilane {

namespace {

constexpr int maxCursorSide = 256;

std::string lower(std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// A cursor image file, when it is one and no larger than a cursor should be.
std::optional<QImage> cursorImage(const std::vector<std::uint8_t>& bytes) {
    QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() < 1 || size.height() < 1 || size.width() > maxCursorSide ||
        size.height() > maxCursorSide) {
        return std::nullopt;
    }
    QImage image = reader.read();
    if (image.isNull() || image.width() > maxCursorSide || image.height() > maxCursorSide) return std::nullopt;
    return image;
}

}  // namespace

// ---- Window

RemoteDesktopWindow::RemoteDesktopWindow(std::weak_ptr<RemoteDesktopViewerSession> session)
    : QWidget(nullptr, Qt::Window), session_(std::move(session)) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, false);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    setAutoFillBackground(true);
}

void RemoteDesktopWindow::placeStatus() {
    if (!status || !view) return;
    status->adjustSize();
    const QSize size = status->sizeHint();
    status->setGeometry((width() - size.width()) / 2, height() - RemoteDesktopViewerSession::statusBottomMargin - size.height(),
                        size.width(), size.height());
}

void RemoteDesktopWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (view) view->setGeometry(rect());
    placeStatus();
}

void RemoteDesktopWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (auto session = session_.lock()) session->windowClosed();
}

bool RemoteDesktopWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate) {
        if (auto session = session_.lock()) session->windowDeactivated();
    }
    return QWidget::event(event);
}

// ---- Session

std::shared_ptr<RemoteDesktopViewerSession> RemoteDesktopViewerSession::create(const std::string& deviceId,
                                                                                const std::string& deviceName,
                                                                                const std::string& codec, Options options) {
    auto session = std::make_shared<RemoteDesktopViewerSession>(Passkey{}, deviceId, deviceName, std::move(options));
    if (!session->start(lower(codec) != "h264")) return nullptr;
    return session;
}

RemoteDesktopViewerSession::RemoteDesktopViewerSession(Passkey, std::string deviceId, std::string deviceName,
                                                       Options options)
    : deviceId_(std::move(deviceId)), deviceName_(std::move(deviceName)), options_(std::move(options)) {
    queue_ = options_.queue ? options_.queue : MainQueue::main();
}

RemoteDesktopViewerSession::~RemoteDesktopViewerSession() {
    if (receiver_) receiver_->stop();
    if (relayReceiver_) relayReceiver_->stop();
    if (decoder_) decoder_->mailbox()->setOnPut(nullptr);
}

bool RemoteDesktopViewerSession::start(bool hevc) {
    hevc_ = hevc;
    decoder_ = DisplayStreamDecoder::create(hevc);
    if (!decoder_) return false;
    std::weak_ptr<RemoteDesktopViewerSession> weak = weak_from_this();
    auto queue = queue_;
    auto keyframeNeeded = [weak, queue] {
        queue->post([weak] {
            auto self = weak.lock();
            if (self && !self->stopped_ && self->onKeyframeNeeded) self->onKeyframeNeeded();
        });
    };
    decoder_->setOnKeyframeNeeded(keyframeNeeded);
    decoder_->setOnDimensions([weak, queue](int width, int height) {
        queue->post([weak, width, height] {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            if (auto* view = self->view()) view->setVideoSize(QSize(width, height));
            self->resizeToContent(width, height);
        });
    });
    auto wake = wakePending_;
    decoder_->mailbox()->setOnPut([weak, queue, wake] {
        if (wake->exchange(true)) return;
        queue->post([weak, wake] {
            wake->store(false);
            if (auto self = weak.lock()) self->pictureArrived();
        });
    });
    std::weak_ptr<DisplayStreamDecoder> decoder = decoder_;
    receiver_ = DisplayStreamReceiver::create(
        [decoder](AccessUnit&& unit, bool isKeyframe) {
            if (auto d = decoder.lock()) d->submit(std::move(unit), isKeyframe);
        },
        keyframeNeeded, options_.receiver);
    return receiver_->start();
}

RemoteDesktopView* RemoteDesktopViewerSession::view() const { return window_ ? window_->view : nullptr; }
QLabel* RemoteDesktopViewerSession::statusLabel() const { return window_ ? window_->status : nullptr; }

void RemoteDesktopViewerSession::pictureArrived() {
    auto* view = this->view();
    if (stopped_ || !view) return;
    if (auto picture = decoder_->mailbox()->take()) view->showPicture(std::move(*picture), decoder_->mailbox());
}

void RemoteDesktopViewerSession::openWindow(int initialWidth, int initialHeight) {
    if (window_ || stopped_) return;
    int width = std::clamp(initialWidth, minWidth, maxWidth);
    int height = std::clamp(initialHeight, minHeight, maxHeight);
    // The window fits this screen as the video's will (9/10 of its free area), also while it
    // waits for the video.
    if (const auto area = screenArea(); area && area->width() > 0 && area->height() > 0) {
        width = std::min(width, static_cast<int>(0.9 * area->width()));
        height = std::min(height, static_cast<int>(0.9 * area->height()));
    }
    window_ = std::make_unique<RemoteDesktopWindow>(weak_from_this());
    window_->setWindowTitle(QString::fromStdString(deviceName_) + QStringLiteral(" — Remote Desktop"));
    window_->resize(width, height);

    auto* view = new RemoteDesktopView(queue_, window_.get());
    window_->view = view;
    view->setGeometry(0, 0, width, height);

    auto* label = new QLabel(window_.get());
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setAlignment(Qt::AlignCenter);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, QColor(0, 0, 0, 140));
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    QFont font = label->font();
    font.setPointSize(13);
    label->setFont(font);
    label->setContentsMargins(10, 4, 10, 4);
    label->setText(QStringLiteral("Connecting to ") + QString::fromStdString(deviceName_) + QChar(0x2026));
    window_->status = label;

    std::weak_ptr<RemoteDesktopViewerSession> weak = weak_from_this();
    view->onPointer = [weak](const std::string& phase, double x, double y) {
        auto self = weak.lock();
        if (self && self->onPointer) self->onPointer(phase, x, y);
    };
    view->onScroll = [weak](double dx, double dy) {
        auto self = weak.lock();
        if (self && self->onScroll) self->onScroll(dx, dy);
    };
    view->onText = [weak](const std::string& text) {
        auto self = weak.lock();
        if (self && self->onKey) self->onKey(ViewerKey{text, std::nullopt});
    };
    view->onSpecialKey = [weak](int code, ViewerModifiers m) {
        auto self = weak.lock();
        if (self && self->onKey) self->onKey(ViewerKey{std::nullopt, code, m.ctrl, m.alt, m.shift, m.super});
    };
    view->onModifiedKey = [weak](const std::string& text, ViewerModifiers m) {
        auto self = weak.lock();
        if (self && self->onKey) self->onKey(ViewerKey{text, std::nullopt, m.ctrl, m.alt, m.shift, m.super});
    };
    view->onCaptureChanged = [weak](bool captured) {
        if (auto self = weak.lock()) self->captureChanged(captured);
    };

    view->setTouchMode(touchMode_);
    if (touchMode_) label->hide();
    window_->placeStatus();

    if (auto area = screenArea()) {
        window_->move(area->center() - QPoint(width / 2, height / 2));
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    view->setFocus(Qt::OtherFocusReason);
    queue_->post([weak] {
        auto self = weak.lock();
        if (!self || !self->window_ || self->stopped_) return;
        self->window_->raise();
        self->window_->activateWindow();
        if (auto* view = self->view()) view->setFocus(Qt::OtherFocusReason);
    });
}

void RemoteDesktopViewerSession::showLabel(const QString& text) {
    auto* label = statusLabel();
    if (!label) return;
    label->setText(text);
    label->show();
    label->raise();
    window_->placeStatus();
}

void RemoteDesktopViewerSession::hideStatus() {
    if (auto* label = statusLabel()) label->hide();
}

void RemoteDesktopViewerSession::captureChanged(bool captured) {
    if (touchMode_) return;
    showLabel(captured ? QStringLiteral("Controlling — Alt+Esc to release")
                       : QStringLiteral("Click to control  ·  Alt+Esc releases"));
    if (!captured) return;
    const int generation = ++hintGeneration_;
    std::weak_ptr<RemoteDesktopViewerSession> weak = weak_from_this();
    queue_->postAfter(hintHideDelay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->hintGeneration_ != generation) return;
        auto* view = self->view();
        if (view && view->captured()) self->hideStatus();
    });
}

void RemoteDesktopViewerSession::showStatus(const std::string& text) {
    auto self = shared_from_this();
    queue_->post([self, text] {
        ++self->hintGeneration_;
        self->showLabel(QString::fromStdString(text));
    });
}

void RemoteDesktopViewerSession::applyRemoteCursor(std::optional<std::vector<std::uint8_t>> image, double hotX,
                                                   double hotY, bool visible) {
    std::optional<QImage> decoded;
    if (image) decoded = cursorImage(*image);
    if (!std::isfinite(hotX)) hotX = 0;
    if (!std::isfinite(hotY)) hotY = 0;
    auto self = shared_from_this();
    queue_->post([self, decoded, hotX, hotY, visible] {
        if (auto* view = self->view()) {
            // The hot spot lies on the image.
            const QPointF hotSpot = decoded ? QPointF(std::clamp(hotX, 0.0, double(decoded->width())),
                                                      std::clamp(hotY, 0.0, double(decoded->height())))
                                            : QPointF();
            view->setRemoteCursor(decoded, hotSpot, visible);
        }
    });
}

void RemoteDesktopViewerSession::setInputRate(double hz) {
    auto self = shared_from_this();
    queue_->post([self, hz] {
        if (auto* view = self->view(); view && hz > 0 && std::isfinite(hz)) view->setMoveInterval(1.0 / hz);
    });
}

void RemoteDesktopViewerSession::setTouchMode(bool touchMode) {
    touchMode_ = touchMode;
    auto self = shared_from_this();
    queue_->post([self] {
        auto* view = self->view();
        if (!view) return;
        view->setTouchMode(self->touchMode_);
        if (self->touchMode_) self->hideStatus();
    });
}

void RemoteDesktopViewerSession::setAllowedSources(const std::vector<std::string>& ipv4Addresses) {
    if (ipv4Addresses.empty()) {
        receiver_->lockOntoFirstSender();
    } else {
        receiver_->setAllowedSources(ipv4Addresses);
    }
}

void RemoteDesktopViewerSession::setPictureSize(int width, int height) {
    if (receiver_) receiver_->setPictureSize(width, height);
}

void RemoteDesktopViewerSession::resizeToContent(int width, int height) {
    hideStatus();
    if (!window_ || width < 1 || height < 1) return;
    double maxW = 2304, maxH = 1440;
    const auto area = screenArea();
    if (area) {
        maxW = std::min(0.9 * area->width(), 2560.0);
        maxH = std::min(0.9 * area->height(), 1600.0);
    }
    const double scale = std::min({maxW / width, maxH / height, 1.0});
    // The content gets the size; the frame around it keeps its centre.
    const QRect old = window_->frameGeometry();
    const QSize frameExtra = old.size() - window_->geometry().size();
    const int newW = static_cast<int>(std::lround(scale * width));
    const int newH = static_cast<int>(std::lround(scale * height));
    window_->resize(newW, newH);
    setWindowProportions(*window_, width, height);
    const int frameW = newW + frameExtra.width();
    const int frameH = newH + frameExtra.height();
    int x = static_cast<int>(std::lround(old.x() + old.width() / 2.0 - frameW / 2.0));
    int y = static_cast<int>(std::lround(old.y() + old.height() / 2.0 - frameH / 2.0));
    if (area) {
        x = std::min(std::max(x, area->x()), std::max(area->x() + area->width() - frameW, area->x()));
        y = std::min(std::max(y, area->y()), std::max(area->y() + area->height() - frameH, area->y()));
    }
    window_->move(x, y);
}

std::optional<QRect> RemoteDesktopViewerSession::screenArea() const {
    if (options_.availableGeometry) return options_.availableGeometry();
    QScreen* screen = window_ ? window_->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return screen->availableGeometry();
}

void RemoteDesktopViewerSession::useRelayChannel(const std::string& token) {
    if (stopped_ || relayReceiver_) return;
    relayChannelToken_ = token;
    std::weak_ptr<RemoteDesktopViewerSession> weak = weak_from_this();
    std::weak_ptr<DisplayStreamDecoder> decoder = decoder_;
    auto queue = queue_;
    RelayStreamReceiver::Options relayOptions;
    relayOptions.openChannel = options_.openRelayChannel ? options_.openRelayChannel : defaultRelayChannelOpener();
    relayReceiver_ = RelayStreamReceiver::create(
        token,
        [decoder](AccessUnit&& unit, bool isKeyframe) {
            if (auto d = decoder.lock()) d->submit(std::move(unit), isKeyframe);
        },
        [weak, queue](const std::string& reason) {
            queue->post([weak, reason] {
                auto self = weak.lock();
                if (!self || self->stopped_ || !self->onRelayEnded) return;
                self->onRelayEnded(self->deviceId_, reason);
            });
        },
        relayOptions);
    relayReceiver_->start();
}

std::int64_t RemoteDesktopViewerSession::packetsReceived() const {
    return relayReceiver_ ? relayReceiver_->packetsReceived() : receiver_->packetsReceived();
}

std::int64_t RemoteDesktopViewerSession::framesCompleted() const {
    return relayReceiver_ ? relayReceiver_->framesCompleted() : receiver_->framesCompleted();
}

std::uint16_t RemoteDesktopViewerSession::boundPort() const { return receiver_->boundPort(); }

std::vector<std::string> RemoteDesktopViewerSession::addresses() const { return DisplayStreamReceiver::addresses(); }

void RemoteDesktopViewerSession::stop() {
    if (stopped_) return;
    stopped_ = true;
    receiver_->stop();
    if (relayReceiver_) {
        relayReceiver_->stop();
        relayReceiver_.reset();
    }
    decoder_->mailbox()->setOnPut(nullptr);
    decoder_->reset();
    if (window_) {
        window_->close();
        window_->view = nullptr;
        window_->status = nullptr;
        // Children go with the window; the window itself may still be in a Qt call.
        window_.release()->deleteLater();
    }
}

void RemoteDesktopViewerSession::windowClosed() {
    if (onClosed) onClosed(deviceId_);
}

void RemoteDesktopViewerSession::windowDeactivated() {
    auto* view = this->view();
    if (!view || view->touchMode() || !view->captured()) return;
    view->dropCapture();
    captureChanged(false);
}

}  // namespace orbilane
