#include "UI/FindMyDeviceWindow.h"

#include "UI/Views/WindowPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace orbilane {

namespace {

// Geometry of the panel's parts, from its top-left corner.
constexpr QRect iconFrame(135, 15, 130, 70);
constexpr QRect titleFrame(20, 86, 360, 24);
constexpr QRect subtitleFrame(20, 120, 360, 20);
constexpr QRect buttonFrame(120, 154, 160, 36);
constexpr int panelRadius = 20;

QColor alpha(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// A phone with three arcs of sound beside it, in `color`.
QPixmap phonePicture(QSize size, qreal scale, const QColor& color) {
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal x = (size.width() - 30) / 2.0;
    const qreal y = (size.height() - 50) / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(x, y, 30, 50), 8, 8);
    painter.setBrush(alpha(QColor(Qt::lightGray), 0.3));
    painter.drawRoundedRect(QRectF(x + 1, y + 1, 28, 48), 7, 7);
    const QPointF centre(x + 15, y + 25);
    const double opacities[] = {0.6, 0.45, 0.3};
    const int radii[] = {40, 45, 50};
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        painter.setPen(QPen(alpha(color, opacities[i]), 2, Qt::SolidLine, Qt::RoundCap));
        const QRectF circle(centre.x() - radii[i], centre.y() - radii[i], 2.0 * radii[i], 2.0 * radii[i]);
        painter.drawArc(circle, -30 * 16, 60 * 16);
    }
    return pixmap;
}

// Sizes in pixels, as the frames are: the texts fit them at any font DPI.
QLabel* makeLabel(QWidget* parent, const QRect& frame, int pixelSize, bool bold) {
    auto* label = new QLabel(parent);
    label->setGeometry(frame);
    label->setAlignment(Qt::AlignCenter);
    // A device name is the peer's text: never markup.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

}  // namespace

FindMyDeviceWindow::FindMyDeviceWindow(const QString& initiatorName, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Find My Device"));
    setFixedSize(width, height);

    icon_ = new QLabel(this);
    icon_->setGeometry(iconFrame);
    title_ = makeLabel(this, titleFrame, 18, true);
    title_->setText(QStringLiteral("Find My Device"));
    subtitle_ = makeLabel(this, subtitleFrame, 14, false);
    subtitle_->setText(initiatorName + QStringLiteral(" is looking for this device"));
    button_ = new QPushButton(QStringLiteral("Stop Ringing"), this);
    button_->setGeometry(buttonFrame);
    button_->setFlat(true);
    button_->setCursor(Qt::PointingHandCursor);
    QFont buttonFont = button_->font();
    buttonFont.setPixelSize(14);
    buttonFont.setWeight(QFont::Medium);
    button_->setFont(buttonFont);
    connect(button_, &QPushButton::clicked, this, &FindMyDeviceWindow::requestStop);

    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, &FindMyDeviceWindow::updateAppearance);
    tick_->start();

    centreOnScreen(*this, QGuiApplication::primaryScreen());
    updateAppearance();
}

bool FindMyDeviceWindow::paletteIsDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

void FindMyDeviceWindow::updateAppearance() {
    dark_ = paletteIsDark(QApplication::palette());
    const QColor ink = dark_ ? QColor(Qt::white) : QColor(Qt::black);
    icon_->setPixmap(phonePicture(iconFrame.size(), devicePixelRatioF(), ink));
    const QString titleColor = dark_ ? QStringLiteral("white") : QStringLiteral("black");
    const QString subtitleColor = dark_ ? QStringLiteral("white") : QStringLiteral("#404040");
    title_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(titleColor));
    subtitle_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(subtitleColor));
    const QString base = dark_ ? QStringLiteral("255, 255, 255") : QStringLiteral("0, 0, 0");
    const double rest = dark_ ? 0.2 : 0.1;
    const double hover = dark_ ? 0.4 : 0.2;
    button_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; border-radius: 18px;"
                                          " background-color: rgba(%2, %3); }"
                                          "QPushButton:hover { background-color: rgba(%2, %4); }")
                               .arg(titleColor, base)
                               .arg(rest)
                               .arg(hover));
    update();
}

void FindMyDeviceWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark_ ? QColor(28, 28, 30, 235) : QColor(246, 246, 246, 240));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), panelRadius, panelRadius);
}

void FindMyDeviceWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange) {
        updateAppearance();
    }
    QWidget::changeEvent(event);
}

void FindMyDeviceWindow::dismiss() {
    dismissing_ = true;
    close();
}

void FindMyDeviceWindow::requestStop() {
    auto stop = std::exchange(stopRequested_, nullptr);
    if (stop) stop();
}

void FindMyDeviceWindow::closeEvent(QCloseEvent* event) {
    tick_->stop();
    if (!dismissing_) requestStop();
    event->accept();
}

void FindMyDeviceWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FindMyDeviceWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // The window manager moves it where it can; elsewhere we follow the pointer.
    if (windowHandle() && windowHandle()->startSystemMove()) return;
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void FindMyDeviceWindow::mouseMoveEvent(QMouseEvent* event) {
    if (dragOffset_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - *dragOffset_);
}

void FindMyDeviceWindow::mouseReleaseEvent(QMouseEvent*) { dragOffset_.reset(); }

}  // namespace orbilane
