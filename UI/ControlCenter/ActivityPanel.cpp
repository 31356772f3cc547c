#include "UI/ControlCenter/ActivityPanel.h"

#include "UI/ControlCenter/Palette.h"
#include "UI/Views/PeerLine.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace orbilane::control_center {

QColor activityKindColor(ActivityLog::Kind kind) {
    switch (kind) {
        case ActivityLog::Kind::info: return palette::textFaint();
        case ActivityLog::Kind::success: return palette::green();
        case ActivityLog::Kind::transfer: return palette::accent();
        case ActivityLog::Kind::warn: return palette::warn();
    }
    return palette::textFaint();
}

// ---- WrappedText

WrappedText::WrappedText(const QString& text, const QFont& font, const QColor& color, double extraLineSpacing,
                         QWidget* parent)
    : QWidget(parent), text_(text), color_(color), extraLineSpacing_(extraLineSpacing) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappedText::layOut(int width, QPainter* painter) const {
    QString text = text_;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    bool first = true;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(1, width));
        if (!first) y += extraLineSpacing_;
        first = false;
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    if (painter) {
        painter->setPen(color_);
        layout.draw(painter, QPointF(0, 0));
    }
    return static_cast<int>(std::ceil(y));
}

int WrappedText::heightForWidth(int width) const { return layOut(width, nullptr); }

QSize WrappedText::sizeHint() const {
    const int width = 200;
    return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const { return {40, QFontMetrics(font()).height()}; }

void WrappedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    layOut(width(), &painter);
}

// ---- ActivityPanelView

ActivityPanelView::ActivityPanelView(QWidget* parent) : QWidget(parent), fillLater_(this, [this] { fill(); }) {
    setObjectName(QStringLiteral("activityPanel"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    column_->addWidget(panelHeader("clock.arrow.circlepath", tr("Activity"), std::nullopt, nullptr, this));
    fill();
    observation_ = ActivityLog::shared().observe([self = QPointer<ActivityPanelView>(this)] {
        if (self) self->fillLater_.request();
    });
}

void ActivityPanelView::fill() {
    ++fills_;
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    const auto& entries = ActivityLog::shared().entries();
    if (entries.empty()) {
        content_ = new QWidget(this);
        content_->setObjectName(QStringLiteral("activityEmpty"));
        auto* middle = new QVBoxLayout(content_);
        middle->setContentsMargins(28, 0, 28, 0);
        middle->addStretch(1);
        auto* message = new WrappedText(
            tr("Nothing yet.\n\nFile transfers, display sessions, control sessions and browsing will show "
               "up here."),
            palette::font(11.5), palette::textFaint(), 3, content_);
        message->setObjectName(QStringLiteral("activityEmptyText"));
        middle->addWidget(message);
        middle->addStretch(1);
        column_->addWidget(content_, 1);
        return;
    }
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("activityList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    styleScrollBars(scroll);
    auto* list = new QWidget(scroll);
    list->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 8, 0, 8);
    rows->setSpacing(0);
    for (const auto& entry : entries) {
        auto* row = new QWidget(list);
        row->setObjectName(QStringLiteral("activityRow"));
        row->setProperty("kindColor", activityKindColor(entry.kind));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(22, 10, 22, 10);
        line->setSpacing(10);
        auto* dotHolder = new QVBoxLayout;
        dotHolder->setContentsMargins(0, 5, 0, 0);
        dotHolder->addWidget(dot(7, activityKindColor(entry.kind), row));
        dotHolder->addStretch(1);
        line->addLayout(dotHolder);
        auto* text = new WrappedText(peerLine(entry.text, static_cast<int>(ActivityLog::maxTextCharacters)),
                                     palette::font(12.5), palette::text(), 2, row);
        text->setObjectName(QStringLiteral("activityText"));
        line->addWidget(text, 1, Qt::AlignTop);
        auto* time = textLabel(QString::fromStdString(entry.time), palette::mono(10.5), palette::textFaint(), row);
        time->setObjectName(QStringLiteral("activityTime"));
        line->addWidget(time, 0, Qt::AlignTop);
        rows->addWidget(row);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    content_ = scroll;
    column_->addWidget(content_, 1);
}

}  // namespace orbilane::control_center
