#include "UI/CaptureHudWindow.h"

#include "Platform/Log.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

namespace orbilane {

namespace {

// Sizes in pixels: the panel is 400 by 100 pixels, and the three lines fit it at any font DPI.
QLabel* label(const QString& text, int pixelSize, bool bold, QWidget* parent) {
    auto* out = new QLabel(text, parent);
    QFont font = out->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    out->setFont(font);
    out->setAlignment(Qt::AlignHCenter);
    out->setTextFormat(Qt::PlainText);
    out->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    return out;
}

}  // namespace

CaptureHudPanel::CaptureHudPanel(const QString& deviceName)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(width, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 15, 20, 10);
    layout->setSpacing(0);
    layout->addWidget(label(QObject::tr("Controlling Remote Device"), 16, true, this));
    layout->addSpacing(8);
    auto* name = label(deviceName, 14, false, this);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // a long name cannot widen the panel
    layout->addWidget(name);
    layout->addSpacing(15);
    layout->addWidget(label(QObject::tr("Press Alt+Escape to stop"), 12, false, this));
    layout->addStretch();
}

void CaptureHudPanel::placeOnPrimaryScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->geometry();
    move(area.x() + (area.width() - width) / 2, area.y() + topMargin);
}

void CaptureHudPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect(), 10, 10);
    painter.fillPath(shape, QColor(30, 30, 30, 215));
}

CaptureHudWindow::CaptureHudWindow() = default;
CaptureHudWindow::~CaptureHudWindow() = default;

void CaptureHudWindow::show(const std::string& deviceName) {
    panel_ = std::make_unique<CaptureHudPanel>(QString::fromStdString(deviceName));
    panel_->placeOnPrimaryScreen();
    panel_->show();
    panel_->raise();
}

void CaptureHudWindow::hide() {
    if (!panel_) return;
    panel_->hide();
    panel_.reset();
    Logger::ui().info("HUD window safely hidden and reference cleared");
}

}  // namespace orbilane
