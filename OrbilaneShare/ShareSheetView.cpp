#include "OrbilaneShare/ShareSheetView.h"

#include "UI/Views/Style.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace orbilane {

namespace {

QString field(const std::map<std::string, std::string>& entry, const char* key, const char* fallback) {
    const auto it = entry.find(key);
    return QString::fromStdString(it == entry.end() ? std::string(fallback) : it->second);
}

}  // namespace

ShareSheetView::ShareSheetView(const std::vector<std::map<std::string, std::string>>& deviceEntries,
                               ShareViewModel& viewModel, std::shared_ptr<MainQueue> queue, Callbacks callbacks,
                               QWidget* parent)
    : QWidget(parent, Qt::Dialog), viewModel_(viewModel), callbacks_(std::move(callbacks)) {
    setWindowTitle(tr("Orbilane Share"));
    setFixedSize(sheetWidth, sheetHeight(deviceEntries.size()));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header: icon and title, centred.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 12, 0, 8);
    header->setSpacing(8);
    header->addStretch();
    auto* icon = new QLabel(this);
    QIcon appIcon = QApplication::windowIcon();
    if (appIcon.isNull()) appIcon = QIcon(QStringLiteral(":/icons/statusBarIcon.svg"));
    icon->setPixmap(appIcon.pixmap(24, 24));
    icon->setFixedSize(24, 24);
    header->addWidget(icon);
    auto* title = new QLabel(tr("Orbilane Share"), this);
    QFont titleFont = QApplication::font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch();
    layout->addLayout(header);
    layout->addWidget(style::divider(this));

    if (deviceEntries.empty()) {
        emptyText_ = new QLabel(tr("No devices available.\nMake sure Orbilane is running and a device is paired."), this);
        emptyText_->setTextFormat(Qt::PlainText);
        emptyText_->setAlignment(Qt::AlignCenter);
        emptyText_->setWordWrap(true);
        emptyText_->setContentsMargins(24, 0, 24, 0);
        QFont emptyFont = QApplication::font();
        emptyFont.setPointSizeF(emptyFont.pointSizeF() > 0 ? emptyFont.pointSizeF() : 10.0);
        emptyText_->setFont(emptyFont);
        style::setTextColor(emptyText_, style::secondaryText(palette()));
        layout->addWidget(emptyText_, 1);
    } else {
        scrollArea_ = new QScrollArea(this);
        scrollArea_->setFrameShape(QFrame::NoFrame);
        scrollArea_->setWidgetResizable(true);
        scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        auto* grid = new QWidget(scrollArea_);
        grid->setAutoFillBackground(false);
        auto* gridLayout = new QGridLayout(grid);
        gridLayout->setContentsMargins(16, 8, 16, 8);
        gridLayout->setHorizontalSpacing(0);
        gridLayout->setVerticalSpacing(16);
        const auto& statuses = viewModel_.deviceStatuses();
        for (std::size_t i = 0; i < deviceEntries.size(); ++i) {
            const auto& entry = deviceEntries[i];
            const auto status = i < statuses.size() ? statuses[i] : DeviceTransferStatus::idle;
            auto* bubble = new DeviceBubble(field(entry, "name", "Unknown Device"), field(entry, "type", "unknown"),
                                            status, queue, grid);
            const auto index = static_cast<std::ptrdiff_t>(i);
            connect(bubble, &QAbstractButton::clicked, this, [this, index] {
                if (callbacks_.onDeviceSelected) callbacks_.onDeviceSelected(index);
            });
            gridLayout->addWidget(bubble, static_cast<int>(i / columns), static_cast<int>(i % columns),
                                  Qt::AlignHCenter | Qt::AlignTop);
            bubbles_.push_back(bubble);
        }
        for (int column = 0; column < columns; ++column) gridLayout->setColumnStretch(column, 1);
        gridLayout->setRowStretch(gridLayout->rowCount(), 1);
        scrollArea_->setWidget(grid);
        // Transparent, so that the grid shows the window's own background.
        scrollArea_->viewport()->setAutoFillBackground(false);
        layout->addWidget(scrollArea_, 1);
    }

    layout->addWidget(style::divider(this));
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 8, 16, 8);
    buttons->addStretch();
    button_ = new QPushButton(this);
    connect(button_, &QPushButton::clicked, this, [this] { dismiss(); });
    buttons->addWidget(button_);
    layout->addLayout(buttons);

    viewModel_.observe([self = QPointer<ShareSheetView>(this)] {
        if (self) self->refresh();
    });
    refresh();
}

void ShareSheetView::present() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
    activateWindow();
}

void ShareSheetView::refresh() {
    const auto& statuses = viewModel_.deviceStatuses();
    for (std::size_t i = 0; i < bubbles_.size() && i < statuses.size(); ++i) bubbles_[i]->setStatus(statuses[i]);
    const bool done = viewModel_.hasInitiatedAnyShare();
    button_->setText(done ? tr("Done") : tr("Cancel"));
    button_->setDefault(done);
}

void ShareSheetView::keyPressEvent(QKeyEvent* event) {
    const bool done = viewModel_.hasInitiatedAnyShare();
    const int key = event->key();
    if ((!done && key == Qt::Key_Escape) || (done && (key == Qt::Key_Return || key == Qt::Key_Enter))) {
        event->accept();
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShareSheetView::closeEvent(QCloseEvent* event) {
    event->accept();
    dismiss();
}

void ShareSheetView::dismiss() {
    if (callbacks_.onDismiss) callbacks_.onDismiss();
}

}  // namespace orbilane
