#include "UI/Views/PairingView.h"

#include "Platform/MainQueue.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Views/DeviceTypeImages.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"
#include "UI/Views/TintedBox.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>

namespace orbilane {

namespace {

constexpr int columnMaxWidth = 280;
constexpr int sideMargin = 24;
constexpr int iconSize = 56;
constexpr int badgeCircle = 24;
constexpr int badgeSymbol = 20;
constexpr int singleButtonMinHeight = 42;
constexpr int stackedButtonMinHeight = 34;

QLabel* makeLabel(const QString& text, const QFont& font, Qt::Alignment alignment, bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setAlignment(alignment);
    label->setWordWrap(wrap);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setSymbol(QLabel* label, Symbol symbol, int size, const QColor& color) {
    label->setPixmap(symbolPixmap(symbol, size, color, label->devicePixelRatioF()));
    label->setFixedSize(size, size);
    label->setProperty("symbol", QString::fromLatin1(symbolName(symbol)));
}

QPushButton* makeButton(const QString& text, const char* name, style::ButtonStyle buttonStyle, int minHeight,
                        QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumHeight(minHeight);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    style::applyButtonStyle(button, buttonStyle);
    if (buttonStyle != style::ButtonStyle::bordered) button->setDefault(true);
    return button;
}

}  // namespace

PairingView::PairingView(PairingViewModel* viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
    setObjectName(QStringLiteral("pairingView"));
    build();
    refresh();
    if (viewModel_) {
        connect(viewModel_, &PairingViewModel::stateChanged, this, [this](PairingState state) {
            refresh();
            handleStateChange(state);
        });
        connect(viewModel_, &PairingViewModel::deviceNameChanged, this, [this] { refresh(); });
        connect(viewModel_, &PairingViewModel::deviceTypeChanged, this, [this] { refresh(); });
        connect(viewModel_, &PairingViewModel::verificationCodeChanged, this, [this] { refresh(); });
        connect(viewModel_, &PairingViewModel::peerProtocolVersionChanged, this, [this] { refresh(); });
    }
}

PairingView::~PairingView() {
    cancelAutoClose();
}

PairingViewModel* PairingView::viewModel() const {
    return viewModel_.data();
}

QString PairingView::titleText(PairingState state, const QString& deviceName) {
    switch (state) {
        case PairingState::outgoingRequest: return QStringLiteral("Waiting for ") + deviceName;
        case PairingState::incomingRequest: return deviceName + QStringLiteral(" wants to pair");
        case PairingState::success:
        case PairingState::failed:
        case PairingState::timeout: return deviceName;
    }
    return deviceName;
}

void PairingView::build() {
    using style::TextStyle;
    const QColor secondary = style::secondaryText(palette());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(sideMargin, 0, sideMargin, 0);
    outer->setSpacing(0);
    outer->addStretch(1);
    auto* centring = new QHBoxLayout();
    centring->setSpacing(0);
    auto* columnWidget = new QWidget(this);
    columnWidget->setMaximumWidth(columnMaxWidth);
    columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centring->addStretch(1);
    centring->addWidget(columnWidget, 1000);
    centring->addStretch(1);
    outer->addLayout(centring);
    outer->addStretch(1);

    column_ = new QVBoxLayout(columnWidget);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    column_->addSpacing(10);

    // Status: the application's icon with the result badge, then the device and the title.
    auto* status = new QVBoxLayout();
    status->setSpacing(10);
    statusIcon_ = new QLabel(columnWidget);
    statusIcon_->setObjectName(QStringLiteral("statusIcon"));
    statusIcon_->setFixedSize(iconSize, iconSize);
    status->addWidget(statusIcon_, 0, Qt::AlignHCenter);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(6);
    deviceSymbol_ = new QLabel(columnWidget);
    deviceSymbol_->setObjectName(QStringLiteral("deviceSymbol"));
    title_ = new ElidedLabel(columnWidget);
    title_->setObjectName(QStringLiteral("titleLabel"));
    title_->setFont(style::font(TextStyle::title3, QFont::DemiBold));
    titleRow->addStretch(1);
    titleRow->addWidget(deviceSymbol_, 0, Qt::AlignVCenter);
    titleRow->addWidget(title_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    status->addLayout(titleRow);
    column_->addLayout(status);
    column_->addSpacing(22);

    // Request states: the code to compare, or the manual-verification notice, then warnings.
    codeContent_ = new QWidget(columnWidget);
    codeContent_->setObjectName(QStringLiteral("codeContent"));
    auto* codeLayout = new QVBoxLayout(codeContent_);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(16);

    codeBox_ = new TintedBox(style::withAlpha(style::green(), 0.08), 10, codeContent_);
    codeBox_->setObjectName(QStringLiteral("codeBox"));
    auto* codeBoxLayout = new QVBoxLayout(codeBox_);
    codeBoxLayout->setContentsMargins(16, 12, 16, 12);
    codeBoxLayout->setSpacing(12);
    QFont captionCaps = style::font(TextStyle::caption);
    captionCaps.setCapitalization(QFont::AllUppercase);
    auto* codeCaption = makeLabel(QStringLiteral("Verification Code"), captionCaps, Qt::AlignCenter, false, codeBox_);
    codeCaption->setObjectName(QStringLiteral("codeCaption"));
    QFont codeFont = style::monospaced(36, QFont::DemiBold);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    code_ = makeLabel(QString(), codeFont, Qt::AlignCenter, false, codeBox_);
    code_->setObjectName(QStringLiteral("codeLabel"));
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* codeHint = makeLabel(QStringLiteral("Confirm this matches the other device"),
                               style::font(TextStyle::caption), Qt::AlignCenter, true, codeBox_);
    codeBoxLayout->addWidget(codeCaption);
    codeBoxLayout->addWidget(code_);
    codeBoxLayout->addWidget(codeHint);
    secondaryLabels_ << codeCaption << codeHint;
    codeLayout->addWidget(codeBox_);

    manualBox_ = new TintedBox(style::withAlpha(style::orange(), 0.10), 10, codeContent_);
    manualBox_->setObjectName(QStringLiteral("manualVerificationBox"));
    auto* manualLayout = new QVBoxLayout(manualBox_);
    manualLayout->setContentsMargins(16, 12, 16, 12);
    manualLayout->setSpacing(8);
    auto* manualRow = new QHBoxLayout();
    manualRow->setSpacing(6);
    auto* manualSymbol = new QLabel(manualBox_);
    const QFont subheadline = style::font(TextStyle::subheadline, QFont::DemiBold);
    setSymbol(manualSymbol, Symbol::exclamationmarkTriangleFill, QFontMetrics(subheadline).height(), style::orange());
    auto* manualTitle = makeLabel(QStringLiteral("Manual Verification"), subheadline, Qt::AlignCenter, false, manualBox_);
    manualRow->addStretch(1);
    manualRow->addWidget(manualSymbol);
    manualRow->addWidget(manualTitle);
    manualRow->addStretch(1);
    auto* manualText = makeLabel(QStringLiteral("Verification code generation failed. Accept only if you trust this device"),
                                 style::font(TextStyle::caption), Qt::AlignCenter, true, manualBox_);
    manualLayout->addLayout(manualRow);
    manualLayout->addWidget(manualText);
    secondaryLabels_ << manualText;
    codeLayout->addWidget(manualBox_);

    auto makeWarning = [&](const char* name, const QString& text, const QColor& symbolColor, const QColor& tint) {
        auto* box = new TintedBox(tint, 6, codeContent_);
        box->setObjectName(QString::fromLatin1(name));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(6);
        const QFont caption2 = style::font(TextStyle::caption2);
        auto* symbol = new QLabel(box);
        setSymbol(symbol, Symbol::exclamationmarkCircle, QFontMetrics(caption2).height(), symbolColor);
        auto* label = makeLabel(text, caption2, Qt::AlignLeft | Qt::AlignTop, true, box);
        label->setObjectName(QString::fromLatin1(name) + QStringLiteral("Text"));
        label->setMaximumHeight(QFontMetrics(caption2).lineSpacing() * 3);
        row->addWidget(symbol, 0, Qt::AlignTop);
        row->addWidget(label, 1);
        secondaryLabels_ << label;
        codeLayout->addWidget(box);
        return box;
    };
    olderWarning_ = makeWarning("olderProtocolWarning",
                                QStringLiteral("This device uses an older protocol version which may be less secure"),
                                style::red(), style::withAlpha(style::red(), 0.10));
    newerWarning_ = makeWarning(
        "newerProtocolWarning",
        QStringLiteral("This device uses a newer protocol version that may not be compatible with Orbilane"),
        style::blue(), style::withAlpha(style::accent(palette()), 0.10));
    column_->addWidget(codeContent_);

    successContent_ = new QWidget(columnWidget);
    successContent_->setObjectName(QStringLiteral("successContent"));
    auto* successLayout = new QVBoxLayout(successContent_);
    successLayout->setContentsMargins(0, 0, 0, 0);
    successLayout->setSpacing(8);
    successLayout->addWidget(makeLabel(QStringLiteral("Secure pairing completed successfully"),
                                       style::font(TextStyle::subheadline, QFont::Medium), Qt::AlignCenter, true,
                                       successContent_));
    auto* successDetail = makeLabel(QStringLiteral("You can now send and receive data with this device"),
                                    style::font(TextStyle::caption), Qt::AlignCenter, true, successContent_);
    successLayout->addWidget(successDetail);
    secondaryLabels_ << successDetail;
    column_->addWidget(successContent_);

    errorContent_ = new QWidget(columnWidget);
    errorContent_->setObjectName(QStringLiteral("errorContent"));
    auto* errorLayout = new QVBoxLayout(errorContent_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(8);
    errorText_ = makeLabel(QString(), style::font(TextStyle::caption), Qt::AlignCenter, true, errorContent_);
    errorText_->setObjectName(QStringLiteral("errorText"));
    errorLayout->addWidget(errorText_);
    secondaryLabels_ << errorText_;
    column_->addWidget(errorContent_);

    gapAboveButtons_ = new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column_->addItem(gapAboveButtons_);

    using style::ButtonStyle;
    auto* buttons = new QVBoxLayout();
    buttons->setSpacing(10);
    acceptButton_ = makeButton(QStringLiteral("Accept"), "acceptButton", ButtonStyle::prominent, stackedButtonMinHeight,
                               columnWidget);
    declineButton_ = makeButton(QStringLiteral("Decline"), "declineButton", ButtonStyle::bordered,
                                stackedButtonMinHeight, columnWidget);
    cancelButton_ = makeButton(QStringLiteral("Cancel"), "cancelButton", ButtonStyle::bordered, singleButtonMinHeight,
                               columnWidget);
    doneButton_ = makeButton(QStringLiteral("Done"), "doneButton", ButtonStyle::prominent, singleButtonMinHeight,
                             columnWidget);
    closeButton_ = makeButton(QStringLiteral("Close"), "closeButton", ButtonStyle::destructive, singleButtonMinHeight,
                              columnWidget);
    for (auto* button : {acceptButton_, declineButton_, cancelButton_, doneButton_, closeButton_}) {
        buttons->addWidget(button);
    }
    connect(acceptButton_, &QPushButton::clicked, this, [this] {
        if (viewModel_) viewModel_->accept();
    });
    connect(declineButton_, &QPushButton::clicked, this, [this] {
        if (viewModel_) viewModel_->decline();
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        if (viewModel_) viewModel_->cancel();
    });
    for (auto* button : {doneButton_, closeButton_}) {
        connect(button, &QPushButton::clicked, this, [this] {
            if (viewModel_) viewModel_->dismiss();
        });
    }
    column_->addLayout(buttons);

    gapBelowButtons_ = new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column_->addItem(gapBelowButtons_);

    for (auto* label : secondaryLabels_) style::setTextColor(label, secondary);
}

void PairingView::refresh() {
    if (!viewModel_) return;
    const PairingState state = viewModel_->state();
    const QString name = QString::fromStdString(viewModel_->deviceName());
    const bool request = isRequestState(state);
    const bool incoming = state == PairingState::incomingRequest;

    title_->setText(titleText(state, name));
    title_->setToolTip(style::plainToolTip(name));
    const QFont symbolFont = style::font(style::TextStyle::title3, QFont::DemiBold);
    setSymbol(deviceSymbol_, deviceTypeSymbol(viewModel_->deviceType()), QFontMetrics(symbolFont).ascent(),
              style::secondaryText(palette()));
    refreshStatusIcon();

    const auto& code = viewModel_->verificationCode();
    const auto& version = viewModel_->peerProtocolVersion();
    codeContent_->setVisible(request);
    codeBox_->setVisible(code.has_value());
    code_->setText(code ? QString::fromStdString(*code) : QString());
    manualBox_->setVisible(!code.has_value());
    olderWarning_->setVisible(version && *version < hostProtocolVersion);
    newerWarning_->setVisible(version && *version > hostProtocolVersion);

    successContent_->setVisible(state == PairingState::success);
    errorContent_->setVisible(state == PairingState::failed || state == PairingState::timeout);
    errorText_->setText(state == PairingState::timeout
                            ? QStringLiteral("The pairing request timed out. Make sure the other device is online and "
                                             "accepting connections")
                            : QStringLiteral("The peer device rejected this pairing request"));

    cancelButton_->setVisible(state == PairingState::outgoingRequest);
    acceptButton_->setVisible(incoming);
    declineButton_->setVisible(incoming);
    doneButton_->setVisible(state == PairingState::success);
    closeButton_->setVisible(state == PairingState::failed || state == PairingState::timeout);

    gapAboveButtons_->changeSize(0, incoming ? 20 : 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    gapBelowButtons_->changeSize(0, incoming ? 32 : 24, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column_->invalidate();
}

void PairingView::refreshStatusIcon() {
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap(QSize(iconSize, iconSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull()) {
        appIcon.paint(&painter, QRect(0, 0, iconSize, iconSize));
    } else if (viewModel_) {
        // No application icon yet: the device's symbol on a tinted disc keeps the spot from
        // being a hole above the title.
        const QColor accent = style::accent(palette());
        painter.setPen(Qt::NoPen);
        painter.setBrush(style::withAlpha(accent, 0.14));
        painter.drawEllipse(QRectF(0, 0, iconSize, iconSize));
        constexpr int glyph = 30;
        painter.drawPixmap(QPointF((iconSize - glyph) / 2.0, (iconSize - glyph) / 2.0),
                           symbolPixmap(deviceTypeSymbol(viewModel_->deviceType()), glyph, accent, ratio));
    }

    std::optional<Symbol> badge;
    QColor badgeColor;
    if (viewModel_) {
        switch (viewModel_->state()) {
            case PairingState::success: badge = Symbol::checkmarkCircleFill; badgeColor = style::green(); break;
            case PairingState::failed:
            case PairingState::timeout: badge = Symbol::xmarkCircleFill; badgeColor = style::red(); break;
            case PairingState::outgoingRequest:
            case PairingState::incomingRequest: break;
        }
    }
    if (badge) {
        const QRectF circle(iconSize - badgeCircle, iconSize - badgeCircle, badgeCircle, badgeCircle);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Window));
        painter.drawEllipse(circle);
        const QPixmap symbol = symbolPixmap(*badge, badgeSymbol, badgeColor, ratio);
        painter.drawPixmap(circle.center() - QPointF(badgeSymbol / 2.0, badgeSymbol / 2.0), symbol);
    }
    painter.end();
    statusIcon_->setPixmap(pixmap);
    statusIcon_->setProperty("badge", badge ? QString::fromLatin1(symbolName(*badge)) : QString());
}

void PairingView::handleStateChange(PairingState state) {
    cancelAutoClose();
    if (state != PairingState::success) return;
    auto queue = MainQueue::main();
    if (!queue) return;
    autoCloseTask_ = queue->postAfter(autoCloseDelay, [view = QPointer<PairingView>(this)] {
        if (!view) return;
        view->autoCloseTask_.reset();
        if (auto* model = view->viewModel_.data()) model->dismiss();
    });
}

void PairingView::cancelAutoClose() {
    if (auto task = std::exchange(autoCloseTask_, nullptr)) task->cancel();
}

bool PairingView::hasPendingAutoClose() const {
    return autoCloseTask_ && autoCloseTask_->isPending();
}

QPushButton* PairingView::defaultButton() const {
    for (auto* button : {acceptButton_, doneButton_, closeButton_}) {
        if (button->isVisibleTo(this)) return button;
    }
    return nullptr;
}

QPushButton* PairingView::cancelButton() const {
    for (auto* button : {cancelButton_, declineButton_}) {
        if (button->isVisibleTo(this)) return button;
    }
    return nullptr;
}

bool PairingView::handleKey(int key) {
    QPushButton* button = nullptr;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) button = defaultButton();
    if (key == Qt::Key_Escape) button = cancelButton();
    if (!button) return false;
    button->click();
    return true;
}

void PairingView::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (handleKey(event->key())) {
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void PairingView::hideEvent(QHideEvent* event) {
    // The window closing, not the desktop unmapping it (minimised, another workspace).
    if (!event->spontaneous()) cancelAutoClose();
    QWidget::hideEvent(event);
}

void PairingView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        const QColor secondary = style::secondaryText(palette());
        for (auto* label : secondaryLabels_) style::setTextColor(label, secondary);
        refresh();
    }
    QWidget::changeEvent(event);
}

}  // namespace orbilane
