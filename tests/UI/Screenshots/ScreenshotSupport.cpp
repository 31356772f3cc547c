#include "ScreenshotSupport.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace orbilane::testing {

bool& screenshotDisplayAvailable() {
    static bool available = false;
    return available;
}

QImage grabFromServer(QWidget& window) {
    window.show();
    window.raise();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) return {};
    // Let the first paint reach the server before reading it back.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(20);
    }
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return {};
    for (const auto& cut : cutTexts(window)) ADD_FAILURE() << "cut text in " << window.metaObject()->className() << ": " << cut;
    return screen->grabWindow(window.winId()).toImage();
}

namespace {

// Room to spare for rounding in the toolkit's own sums.
constexpr int slack = 1;

std::string describe(const QWidget& widget, const QString& text) {
    QString name = widget.objectName().isEmpty() ? QString() : QStringLiteral(" #") + widget.objectName();
    return QStringLiteral("%1%2 \"%3\"").arg(QString::fromLatin1(widget.metaObject()->className()), name, text).toStdString();
}

std::string sizes(const QSize& need, const QSize& have) {
    return QStringLiteral("needs %1x%2, has %3x%4").arg(need.width()).arg(need.height()).arg(have.width()).arg(have.height()).toStdString();
}

// Whether the widget sits in the content of a scroll area, where rows at the edge are cut by
// design.
bool inScrolledContent(const QWidget& widget, const QWidget& window) {
    for (const QWidget* p = widget.parentWidget(); p && p != &window; p = p->parentWidget()) {
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget()); area && area->viewport() == p) {
            return true;
        }
    }
    return false;
}

// The part of the widget that its parents up to the window leave visible, in window
// coordinates.
QRect visiblePart(const QWidget& widget, const QWidget& window) {
    QRect visible(widget.mapTo(&window, QPoint(0, 0)), widget.size());
    for (const QWidget* p = widget.parentWidget(); p && p != &window; p = p->parentWidget()) {
        visible &= QRect(p->mapTo(&window, QPoint(0, 0)), p->size());
    }
    return visible & window.rect();
}

// What a label's text needs: its width and height on one line, or the height its width takes
// when it wraps.
std::optional<QSize> labelNeeds(const QLabel& label) {
    if (label.text().isEmpty() || !label.pixmap().isNull()) return std::nullopt;
    if (label.wordWrap()) return QSize(0, label.heightForWidth(label.width()));
    return label.minimumSizeHint();
}

std::optional<QSize> buttonNeeds(const QAbstractButton& button) {
    QString text = button.text();
    text.remove(QLatin1Char('&'));
    if (text.isEmpty()) return std::nullopt;
    const QFontMetrics metrics(button.font());
    if (const auto* push = qobject_cast<const QPushButton*>(&button)) {
        // The style's size hint adds a minimum width that a narrower button does without: what
        // counts is the room the style leaves for the label, as a size it must fit in.
        QStyleOptionButton option;
        option.initFrom(push);
        option.text = push->text();
        option.icon = push->icon();
        option.iconSize = push->iconSize();
        if (push->isFlat()) option.features |= QStyleOptionButton::Flat;
        if (push->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
        const QRect room = push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push);
        int width = metrics.horizontalAdvance(text);
        if (!push->icon().isNull()) width += push->iconSize().width() + 4;
        return QSize(width + push->width() - room.width(), metrics.height() + push->height() - room.height());
    }
    if (qobject_cast<const QToolButton*>(&button) || qobject_cast<const QCheckBox*>(&button) ||
        qobject_cast<const QRadioButton*>(&button)) {
        return button.sizeHint();
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> cutTexts(QWidget& window) {
    std::vector<std::string> cuts;
    auto check = [&](const QWidget& widget, const QString& text, std::optional<QSize> needs) {
        if (!needs || !widget.isVisibleTo(&window)) return;
        const QSize have = widget.size();
        if (needs->width() > have.width() + slack || needs->height() > have.height() + slack) {
            cuts.push_back(describe(widget, text) + " " + sizes(*needs, have));
            return;
        }
        if (inScrolledContent(widget, window)) return;
        const QRect visible = visiblePart(widget, window);
        if (visible.size() != have) {
            cuts.push_back(describe(widget, text) + QStringLiteral(" shows %1x%2 of its %3x%4")
                                                       .arg(visible.width())
                                                       .arg(visible.height())
                                                       .arg(have.width())
                                                       .arg(have.height())
                                                       .toStdString());
        }
    };
    for (const QLabel* label : window.findChildren<QLabel*>()) check(*label, label->text(), labelNeeds(*label));
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        check(*button, button->text(), buttonNeeds(*button));
    }
    return cuts;
}

std::string saveScreenshot(const QImage& image, const std::string& name) {
    const QString dir = QStringLiteral(ORBILANE_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png");
    image.save(path, "PNG");
    return path.toStdString();
}

double detailShare(const QImage& source) {
    if (source.isNull() || source.width() == 0 || source.height() == 0) return 0;
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) ++counts[line[x]];
    }
    QRgb common = 0;
    int best = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > best) {
            best = it.value();
            common = it.key();
        }
    }
    long long differing = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int distance = std::abs(qRed(pixel) - qRed(common)) + std::abs(qGreen(pixel) - qGreen(common)) +
                                 std::abs(qBlue(pixel) - qBlue(common));
            if (distance > 48) ++differing;
        }
    }
    return static_cast<double>(differing) / (static_cast<double>(image.width()) * image.height());
}

std::string testNameOf(std::string name) {
    for (auto& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace orbilane::testing
