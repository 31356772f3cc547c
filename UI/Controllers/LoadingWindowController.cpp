#include "UI/Controllers/LoadingWindowController.h"

#include "UI/Views/HoverButton.h"
#include "UI/Views/Style.h"
#include "UI/Views/WindowPlacement.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace orbilane {

LoadingWindowController::LoadingWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);
    auto* top = new QHBoxLayout;
    image_ = new QLabel(this);
    image_->setFixedSize(32, 32);
    image_->setScaledContents(true);
    top->addWidget(image_);
    title_ = style::plainLabel(QString(), this);
    title_->setObjectName(QStringLiteral("titleLabel"));
    title_->setFont(style::font(style::TextStyle::subheadline, QFont::DemiBold));
    top->addWidget(title_, 1);
    layout->addLayout(top);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 0);  // busy: no end known
    progress_->setTextVisible(false);
    layout->addWidget(progress_);
    auto* bottom = new QHBoxLayout;
    hint_ = style::plainLabel(QString(), this);
    hint_->setObjectName(QStringLiteral("hintLabel"));
    hint_->setFont(style::font(style::TextStyle::caption));
    style::setTextColor(hint_, style::secondaryText(palette()));
    hintOpacity_ = new QGraphicsOpacityEffect(hint_);
    hintOpacity_->setOpacity(0.0);
    hint_->setGraphicsEffect(hintOpacity_);
    hintFade_ = new QPropertyAnimation(hintOpacity_, "opacity", this);
    hintFade_->setDuration(150);
    bottom->addWidget(hint_, 1);
    cancel_ = new HoverButton(tr("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    bottom->addWidget(cancel_);
    layout->addLayout(bottom);
    setFixedWidth(360);

    QPointer<LoadingWindowController> weak(this);
    cancel_->mouseEnteredHandler = [weak](QEvent*, HoverButton*) {
        if (weak) weak->fadeHint(1.0);
    };
    cancel_->mouseExitedHandler = [weak](QEvent*, HoverButton*) {
        if (weak) weak->fadeHint(0.0);
    };
    connect(cancel_, &QPushButton::clicked, this, &LoadingWindowController::dismissController);
}

double LoadingWindowController::hintOpacity() const { return hintOpacity_->opacity(); }

double LoadingWindowController::hintOpacityTarget() const {
    return hintFade_->state() == QAbstractAnimation::Running ? hintFade_->endValue().toDouble() : hintOpacity();
}

void LoadingWindowController::fadeHint(double to) {
    hintFade_->stop();
    hintFade_->setStartValue(hintOpacity_->opacity());
    hintFade_->setEndValue(to);
    hintFade_->start();
}

void LoadingWindowController::showWindow() { showInFront(*this); }

void LoadingWindowController::dismissController() {
    if (dismissed_) return;
    dismissed_ = true;
    if (dismissHandler) dismissHandler(this);
    close();
}

}  // namespace orbilane
