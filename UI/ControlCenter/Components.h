#pragma once
// The small widgets the control center is built from: painted cards and tiles, symbol labels,
// dots, transport badges, the status pill, section and panel headers, the tab row, function
// buttons, switches, segmented pickers and the two footer buttons. Texts are shown as plain
// text; peer names go through peerLine first.

#include "Core/Devices/Service.h"
#include "Core/Link/LinkTypes.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orbilane {
class ControlCenterViewModel;
class ElidedLabel;
}

namespace orbilane::control_center {

// Runs its function once after the current event, however often it was asked to before then:
// a view rebuilt from a click must not delete the clicked button while it is being clicked.
// Nothing runs once the context is gone.
class DeferredCall {
public:
    DeferredCall(QObject* context, std::function<void()> fn) : context_(context), fn_(std::move(fn)) {}
    void request();

private:
    QObject* context_;
    std::function<void()> fn_;
    bool queued_ = false;
};

// A rounded rectangle behind its children: fill, 1-px outline, corner radius.
class RoundedBox : public QFrame {
    Q_OBJECT
public:
    explicit RoundedBox(QWidget* parent = nullptr);
    void setLook(const QColor& fillColor, const QColor& outline, double radius);
    const QColor& fillColor() const { return fill_; }
    const QColor& outlineColor() const { return outline_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    QColor outline_;
    double radius_ = 12;
};

// A button that draws only a rounded fill; its look is its children.
class PlainButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlainButton(QWidget* parent = nullptr);
    void setFill(const QColor& fillColor, double radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_ = Qt::transparent;
    double radius_ = 0;
};

// Thin dark scroll bars for a scroll area.
void styleScrollBars(QAbstractScrollArea* area);

// A settings card: `card` filled, `hairline` outlined, radius 12.
RoundedBox* settingsCard(QWidget* parent = nullptr);

// A plain-text label in `font` and `color`.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
// One line, cut with an ellipsis when narrower than the text.
ElidedLabel* elidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
// A label showing the named symbol at `size` pixels.
QLabel* symbolLabel(const std::string& name, int size, const QColor& color, QWidget* parent = nullptr);
// A filled circle.
QWidget* dot(int diameter, const QColor& color, QWidget* parent = nullptr);
// A 1-px line in `hairline`, horizontal, or vertical when `vertical`.
QWidget* hairline(bool vertical = false, QWidget* parent = nullptr);

// "wifi", "globe", the Bluetooth glyph, in `tint`; takes no width without a transport.
QWidget* transportBadges(const std::set<LinkTransportKind>& transports, const QColor& tint, int size,
                         QWidget* parent = nullptr);

// A dot and the status text, green when reachable.
QWidget* statusPill(bool reachable, const QString& text, QWidget* parent = nullptr);
// The title in capitals, small monospaced and faint.
QWidget* sectionHeader(const QString& title, QWidget* parent = nullptr);

// A panel's close action: clears the model's action panel once the click is handled.
std::function<void()> panelCloser(ControlCenterViewModel& model);
// Icon, title, optional subtitle, optional close button ("xmark"), then a hairline.
QWidget* panelHeader(const std::string& symbol, const QString& title, const std::optional<QString>& subtitle,
                     std::function<void()> onClose, QWidget* parent = nullptr);

// Underlined tabs: (id, title) pairs; `onSelect` gets a pressed tab's id.
QWidget* hubTabRow(const std::vector<std::pair<QString, QString>>& tabs, const QString& selected,
                   std::function<void(const QString&)> onSelect, QWidget* parent = nullptr);

// One service action as a card: symbol, title (one line), description (two lines at most).
class FunctionButton : public QAbstractButton {
    Q_OBJECT
public:
    FunctionButton(const ServiceAction& action, bool isActive, QWidget* parent = nullptr);
    bool isActive() const { return active_; }
    QString title() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string symbol_;
    QString title_;
    QString description_;
    bool active_ = false;
    bool hovering_ = false;
};

// A small on/off switch.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Segments side by side, at most one selected (none when the stored value is off the list).
class SegmentedPicker : public QFrame {
    Q_OBJECT
public:
    SegmentedPicker(const QStringList& labels, std::optional<int> selected, QWidget* parent = nullptr);
    std::optional<int> selected() const { return selected_; }
    QPushButton* segment(int index) const;
    int count() const { return static_cast<int>(segments_.size()); }

signals:
    void chosen(int index);

private:
    std::vector<QPushButton*> segments_;
    std::optional<int> selected_;
};

// A label, a spacer and a switch; `onToggle` gets the new value.
QWidget* settingToggleRow(const QString& label, bool isOn, std::function<void(bool)> onToggle,
                          QWidget* parent = nullptr);

// The panels' full-width footer buttons: accent-filled, or outlined.
QPushButton* prominentButton(const QString& title, QWidget* parent = nullptr);
QPushButton* outlinedButton(const QString& title, QWidget* parent = nullptr);
// A choice row or cell: accent text on a tinted fill when selected.
QPushButton* choiceButton(const QString& label, bool selected, double fontSize, QWidget* parent = nullptr);

}  // namespace orbilane::control_center
