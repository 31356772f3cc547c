#include "UI/ControlCenter/BrowserPages.h"

#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/Symbols.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace orbilane::control_center {

namespace {

QPushButton* backButton(std::function<void()> onBack, QWidget* parent) {
    auto* back = new QPushButton(parent);
    back->setObjectName(QStringLiteral("browserBack"));
    back->setFlat(true);
    back->setIcon(QIcon(symbolPixmap(Symbol::chevronBackward, 16, palette::text(), back->devicePixelRatioF())));
    back->setIconSize(QSize(16, 16));
    back->setToolTip(QObject::tr("Back to the device"));
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 4px; }"));
    QObject::connect(back, &QPushButton::clicked, back, [onBack = std::move(onBack)] {
        if (onBack) onBack();
    });
    return back;
}

}  // namespace

QWidget* browserConnectingPane(const QString& deviceName, std::function<void()> onBack, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("browserConnectingPane"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    header->setSpacing(10);
    header->addWidget(backButton(std::move(onBack), page));
    QFont title = palette::font(17, QFont::DemiBold);
    header->addWidget(elidedLabel(deviceName, title, palette::text(), page), 1);
    column->addLayout(header);
    column->addStretch(1);
    auto* progress = new QVBoxLayout;
    progress->setSpacing(14);
    auto* bar = new QProgressBar(page);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(240, 6);
    progress->addWidget(bar, 0, Qt::AlignHCenter);
    auto* text = textLabel(QObject::tr("Connecting to %1…").arg(deviceName), palette::font(13), palette::textDim(), page);
    text->setObjectName(QStringLiteral("connectingText"));
    text->setAlignment(Qt::AlignHCenter);
    // A fixed width: a long name wraps instead of widening the window.
    text->setWordWrap(true);
    text->setFixedWidth(360);
    progress->addWidget(text, 0, Qt::AlignHCenter);
    column->addLayout(progress);
    column->addStretch(1);
    return page;
}

QWidget* inlineBrowserPane(QWidget* browser, std::function<void()> onBack, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("inlineBrowserPane"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (browser) {
        // The browser shows its own back button.
        browser->setParent(page);
        column->addWidget(browser, 1);
        return page;
    }
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    header->addWidget(backButton(std::move(onBack), page));
    header->addStretch(1);
    column->addLayout(header);
    column->addStretch(1);
    return page;
}

}  // namespace orbilane::control_center
