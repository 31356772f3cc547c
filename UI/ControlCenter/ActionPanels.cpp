#include "UI/ControlCenter/ActionPanels.h"

#include "Core/Devices/Device.h"
#include "Services/RemoteDisplay/RemoteDisplayPreferences.h"
#include "UI/ControlCenter/ActivityPanel.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlPanel.h"
#include "UI/ControlCenter/SendPanel.h"
#include "UI/ControlCenter/ControlCenterPresenter.h"
#include "UI/ControlCenter/ControlCenterView.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/Views/PeerLine.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace orbilane::control_center {

namespace {

using Kind = ControlCenterViewModel::ActionPanel::Kind;

QLabel* hint(const QString& text, QWidget* parent) {
    auto* label = textLabel(text, palette::font(11), palette::textFaint(), parent);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("hint"));
    return label;
}

QLabel* caption(const QString& text, QWidget* parent) {
    return textLabel(text, palette::font(12.5, QFont::Medium), palette::text(), parent);
}

QScrollArea* panelScrollArea(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    styleScrollBars(scroll);
    return scroll;
}

void clearLayout(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        if (auto* inner = item->layout()) clearLayout(inner);
        delete item;
    }
}

// The index of `value` among `values`; none when it is not there.
template <class T, class List>
std::optional<int> indexOf(const List& values, const T& value) {
    int i = 0;
    for (const auto& candidate : values) {
        if (candidate == value) return i;
        ++i;
    }
    return std::nullopt;
}

}  // namespace

QWidget* actionPanelView(Kind kind, const std::shared_ptr<Device>& device, ControlCenterViewModel& model,
                         const std::shared_ptr<UserDefaults>& defaults, const ControlCenterSlots& parts,
                         QWidget* parent) {
    switch (kind) {
        case Kind::display: return new DisplayPanelView(device, model, defaults, parent);
        case Kind::remoteDesktop: return new RemoteDesktopPanelView(device, model, defaults, parent);
        case Kind::send:
            return parts.sendPanel ? parts.sendPanel(device, model) : new SendPanelView(device, model, parent);
        case Kind::control:
            return parts.controlPanel ? parts.controlPanel(device, model) : new ControlPanelView(device, model, parent);
    }
    return nullptr;
}

QWidget* activityPanelView(QWidget* parent) { return new ActivityPanelView(parent); }

// ---- SettingsPanel

SettingsPanel::SettingsPanel(std::shared_ptr<Device> device, ControlCenterViewModel& model,
                             std::shared_ptr<UserDefaults> defaults, QWidget* parent)
    : QWidget(parent),
      device_(std::move(device)),
      model_(model),
      defaults_(std::move(defaults)),
      rebuildLater_(this, [this] { rebuild(); }) {}

void SettingsPanel::setUpColumns() {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    addHeader(column_);
    auto* scroll = panelScrollArea(this);
    content_ = new QWidget(scroll);
    new QVBoxLayout(content_);
    scroll->setWidget(content_);
    scroll_ = scroll;
    column_->addWidget(scroll, 1);
    column_->addWidget(hairline(false, this));
    footerHolder_ = new QWidget(this);
    new QVBoxLayout(footerHolder_);
    column_->addWidget(footerHolder_);
    columnsSetUp_ = true;
}

void SettingsPanel::rebuild() {
    if (!columnsSetUp_) setUpColumns();
    auto* body = static_cast<QVBoxLayout*>(content_->layout());
    auto* footer = static_cast<QVBoxLayout*>(footerHolder_->layout());
    clearLayout(body);
    clearLayout(footer);
    build(body, footerHolder_);
}

void SettingsPanel::requestRebuild() { rebuildLater_.request(); }

void SettingsPanel::store(const char* key, UserDefaults::Json value) {
    if (defaults_) defaults_->set(key, std::move(value));
    requestRebuild();
}

void SettingsPanel::closePanel() { panelCloser(model_)(); }

namespace {

// Runs a footer action after the click, then the model refreshes (and the panel is rebuilt).
void connectRun(QPushButton* button, ControlCenterViewModel& model, const ServiceAction& action) {
    QObject::connect(button, &QPushButton::clicked, button, [model = QPointer<ControlCenterViewModel>(&model), action] {
        QMetaObject::invokeMethod(
            model, [model, action] {
                if (model) runPanelAction(*model, action);
            },
            Qt::QueuedConnection);
    });
}

QLabel* unavailable(QWidget* parent) {
    auto* notice = textLabel(QObject::tr("Not available for this device right now."), palette::font(11),
                             palette::textFaint(), parent);
    notice->setObjectName(QStringLiteral("unavailable"));
    notice->setAlignment(Qt::AlignHCenter);
    return notice;
}

}  // namespace

// ---- Display panel

DisplayPanelView::DisplayPanelView(std::shared_ptr<Device> device, ControlCenterViewModel& model,
                                   std::shared_ptr<UserDefaults> defaults, QWidget* parent)
    : SettingsPanel(std::move(device), model, std::move(defaults), parent) {
    setObjectName(QStringLiteral("displayPanel"));
    rebuild();
}

void DisplayPanelView::addHeader(QVBoxLayout* column) {
    column->addWidget(panelHeader("display", tr("Use as display"),
                                  peerLine(device_->name()) + QStringLiteral(" · ") + tr("applied on start"),
                                  [this] { closePanel(); }, this));
}

void DisplayPanelView::build(QVBoxLayout* body, QWidget* footerHolder) {
    using namespace remote_display;
    const UserDefaults empty;
    const auto settings = readDisplaySettings(defaults_ ? *defaults_ : empty);
    auto* parent = body->parentWidget();
    body->setContentsMargins(22, 22, 22, 22);
    body->setSpacing(24);

    const auto group = [&](const QString& title, QWidget* control, const QString& hintText) {
        auto* box = new QVBoxLayout;
        box->setSpacing(11);
        box->addWidget(caption(title, parent));
        box->addWidget(control);
        box->addWidget(hint(hintText, parent));
        body->addLayout(box);
    };
    const auto picker = [&](const char* name, const QStringList& labels, std::optional<int> selected,
                            std::function<void(int)> choose) {
        auto* segments = new SegmentedPicker(labels, selected, parent);
        segments->setObjectName(QString::fromLatin1(name));
        connect(segments, &SegmentedPicker::chosen, this, std::move(choose));
        return segments;
    };

    static const std::vector<std::string> transports = {"wifi", "usb"};
    group(tr("Connection"),
          picker("transport", {tr("Wi-Fi"), tr("USB")}, indexOf(transports, settings.transport),
                 [this](int i) { store(transportKey, transports[static_cast<std::size_t>(i)]); }),
          transportHint(settings));
    static const std::vector<std::string> codecs = {"h264", "hevc"};
    group(tr("Video codec"),
          picker("codec", {tr("H.264"), tr("HEVC")}, indexOf(codecs, settings.codec),
                 [this](int i) { store(codecKey, codecs[static_cast<std::size_t>(i)]); }),
          codecHint(settings));
    static const std::vector<int> rates = {0, 30, 60, 90, 120, 144};
    group(tr("Frame rate"),
          picker("fps", {tr("Auto"), QStringLiteral("30"), QStringLiteral("60"), QStringLiteral("90"),
                         QStringLiteral("120"), QStringLiteral("144")},
                 indexOf(rates, settings.fps), [this](int i) { store(fpsKey, rates[static_cast<std::size_t>(i)]); }),
          fpsExplanation(settings));
    static const std::vector<double> scales = {2.0, 2.5, 3.0};
    group(tr("Desktop size"),
          picker("scale", {tr("Standard"), tr("Larger"), tr("Largest")}, indexOf(scales, settings.scale),
                 [this](int i) { store(scaleKey, scales[static_cast<std::size_t>(i)]); }),
          tr("Standard matches the device's own pixels exactly; larger sizes make everything bigger and slightly "
             "softer."));

    const auto switchRow = [&](const char* name, const QString& title, const QString& hintText, bool on, bool enabled,
                               const char* key) {
        auto* row = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(7);
        texts->addWidget(caption(title, parent));
        texts->addWidget(hint(hintText, parent));
        row->addLayout(texts, 1);
        auto* toggle = new Switch(parent);
        toggle->setObjectName(QString::fromLatin1(name));
        toggle->setAccessibleName(title);
        toggle->setChecked(on);
        toggle->setEnabled(enabled);
        connect(toggle, &Switch::toggled, this, [this, key](bool value) { store(key, value); });
        row->addWidget(toggle, 0, Qt::AlignTop);
        body->addLayout(row);
    };
    switchRow("retina", tr("Full resolution"),
              tr("Off renders a quarter of the pixels: the lowest latency available, and visibly softer."),
              settings.retina, true, retinaKey);
    switchRow("desktopMirror", tr("Remote desktop mirrors this screen"),
              tr("Off gives the device its own desktop at its own resolution — the reliable choice when this "
                 "computer's screen is asleep or its lid is shut. On shows what is actually on this screen."),
              settings.desktopMirror, true, desktopMirrorKey);
    switchRow("hdr", tr("HDR"), hdrHint(settings), settings.hdr, hdrSwitchEnabled(settings), hdrKey);
    body->addStretch(1);

    auto* footer = static_cast<QVBoxLayout*>(footerHolder->layout());
    footer->setContentsMargins(22, 18, 22, 22);
    footer->setSpacing(10);
    const auto actions = displayFooterActions(model_.actions(device_));
    if (actions.stop) {
        auto* status = new QHBoxLayout;
        status->setSpacing(7);
        status->addStretch(1);
        status->addWidget(dot(7, palette::green(), footerHolder));
        auto* line = textLabel(tr("streaming · ") + displaySummary(settings), palette::mono(11), palette::textDim(),
                               footerHolder);
        line->setObjectName(QStringLiteral("summary"));
        // Long settings wrap rather than lose their end in the narrow column.
        line->setWordWrap(true);
        line->setAlignment(Qt::AlignHCenter);
        status->addWidget(line);
        status->addStretch(1);
        footer->addLayout(status);
        const auto& stopAction = *actions.stop;
        const std::string told = stopAction.service ? stopAction.service->actionNotice(stopAction.id, device_) : "";
        if (!told.empty()) {
            auto* notice = textLabel(QString::fromStdString(told), palette::font(11.5), palette::warn(), footerHolder);
            notice->setObjectName(QStringLiteral("notice"));
            notice->setWordWrap(true);
            notice->setAlignment(Qt::AlignHCenter);
            footer->addWidget(notice);
        }
        auto* stop = outlinedButton(tr("Stop"), footerHolder);
        stop->setObjectName(QStringLiteral("stop"));
        connectRun(stop, model_, *actions.stop);
        footer->addWidget(stop);
    } else if (actions.start) {
        auto* line = textLabel(displaySummary(settings), palette::mono(11), palette::textFaint(), footerHolder);
        line->setObjectName(QStringLiteral("summary"));
        line->setAlignment(Qt::AlignHCenter);
        footer->addWidget(line);
        auto* start = prominentButton(tr("Start"), footerHolder);
        start->setObjectName(QStringLiteral("start"));
        connectRun(start, model_, *actions.start);
        footer->addWidget(start);
    } else {
        footer->addWidget(unavailable(footerHolder));
    }
}

// ---- Remote desktop panel

RemoteDesktopPanelView::RemoteDesktopPanelView(std::shared_ptr<Device> device, ControlCenterViewModel& model,
                                               std::shared_ptr<UserDefaults> defaults, QWidget* parent)
    : SettingsPanel(std::move(device), model, std::move(defaults), parent) {
    setObjectName(QStringLiteral("remoteDesktopPanel"));
    rebuild();
}

void RemoteDesktopPanelView::addHeader(QVBoxLayout* column) {
    column->addWidget(panelHeader("display.and.arrow.down", tr("Desktop Access"), peerLine(device_->name()),
                                  [this] { closePanel(); }, this));
}

void RemoteDesktopPanelView::build(QVBoxLayout* body, QWidget* footerHolder) {
    using namespace remote_display;
    const UserDefaults empty;
    const UserDefaults& values = defaults_ ? *defaults_ : empty;
    const auto resolution = viewResolution(values);
    const auto codec = viewCodec(values);
    const auto cursor = viewCursor(values);
    const int scaling = viewScaling(values);
    auto* parent = body->parentWidget();
    body->setContentsMargins(22, 18, 22, 18);
    body->setSpacing(20);

    const auto section = [&](const QString& title) {
        auto* box = new QVBoxLayout;
        box->setSpacing(10);
        box->addWidget(caption(title, parent));
        body->addLayout(box);
        return box;
    };

    auto* resolutions = section(tr("Resolution"));
    for (const auto& [key, label] : viewerResolutions) {
        const bool selected = resolution == key;
        auto* row = new PlainButton(parent);
        row->setObjectName(QStringLiteral("resolution-") + QString::fromLatin1(key));
        row->setCheckable(true);
        row->setChecked(selected);
        row->setFill(selected ? palette::alpha(palette::accent(), 0.14) : palette::alpha(QColor(Qt::white), 0.03), 8);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 9, 12, 9);
        auto* text = textLabel(QString::fromUtf8(label), palette::font(12.5),
                               selected ? palette::accent() : palette::textDim(), row);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(text);
        line->addStretch(1);
        if (std::string_view(key) == "native") {
            auto* note = textLabel(tr("no downscaling"), palette::font(10), palette::textFaint(), row);
            note->setAttribute(Qt::WA_TransparentForMouseEvents);
            line->addWidget(note);
        }
        if (selected) {
            auto* check = symbolLabel("checkmark", 10, palette::accent(), row);
            check->setAttribute(Qt::WA_TransparentForMouseEvents);
            line->addWidget(check);
        }
        row->setMinimumHeight(QFontMetrics(palette::font(12.5)).height() + 18);
        connect(row, &QAbstractButton::clicked, this, [this, key = key] { store(viewResolutionKey, key); });
        resolutions->addWidget(row);
    }

    auto* codecs = section(tr("Codec"));
    static const std::vector<std::string> codecKeys = {"h264", "hevc"};
    auto* codecPicker = new SegmentedPicker({tr("H.264"), tr("HEVC")}, indexOf(codecKeys, codec), parent);
    codecPicker->setObjectName(QStringLiteral("codec"));
    connect(codecPicker, &SegmentedPicker::chosen, this,
            [this](int i) { store(viewCodecKey, codecKeys[static_cast<std::size_t>(i)]); });
    codecs->addWidget(codecPicker);
    codecs->addWidget(hint(tr("H.264 decodes fastest; HEVC needs less bandwidth."), parent));

    auto* scalingBox = section(tr("Display scaling"));
    auto* grid = new QGridLayout;
    grid->setSpacing(8);
    static const std::vector<std::pair<int, const char*>> cells = {
        {0, "Auto"}, {100, "100%"}, {125, "125%"}, {150, "150%"}, {175, "175%"}, {200, "200%"}};
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto [value, label] = cells[i];
        auto* cell = choiceButton(value == 0 ? tr("Auto") : QString::fromLatin1(label), scaling == value, 12, parent);
        cell->setObjectName(QStringLiteral("scaling-%1").arg(value));
        connect(cell, &QPushButton::clicked, this, [this, value = value] { store(viewScalingKey, value); });
        grid->addWidget(cell, static_cast<int>(i / 3), static_cast<int>(i % 3));
    }
    scalingBox->addLayout(grid);
    scalingBox->addWidget(hint(tr("How large the device draws its windows and text while you view it. Auto keeps "
                                  "the device's own setting. Applies the next time you start."),
                               parent));

    auto* cursorBox = section(tr("Cursor"));
    static const std::vector<std::string> cursorKeys = {"system", "client"};
    auto* cursorPicker = new SegmentedPicker({tr("System"), tr("Client-drawn")}, indexOf(cursorKeys, cursor), parent);
    cursorPicker->setObjectName(QStringLiteral("cursor"));
    connect(cursorPicker, &SegmentedPicker::chosen, this,
            [this](int i) { store(viewCursorKey, cursorKeys[static_cast<std::size_t>(i)]); });
    cursorBox->addWidget(cursorPicker);
    cursorBox->addWidget(hint(cursorHint(cursor), parent));

    auto* footnote = textLabel(tr("Click the window to take control; Alt+Esc gives it back. The resolution applies the "
                                  "next time you start."),
                               palette::font(11), palette::textFaint(), parent);
    footnote->setWordWrap(true);
    body->addWidget(footnote);
    body->addStretch(1);

    auto* footer = static_cast<QVBoxLayout*>(footerHolder->layout());
    footer->setContentsMargins(22, 22, 22, 22);
    const auto actions = remoteDesktopFooterActions(model_.actions(device_));
    if (actions.stop) {
        auto* stop = outlinedButton(tr("Stop Viewing"), footerHolder);
        stop->setObjectName(QStringLiteral("stop"));
        connectRun(stop, model_, *actions.stop);
        footer->addWidget(stop);
    } else if (actions.start) {
        auto* start = prominentButton(tr("Start Viewing"), footerHolder);
        start->setObjectName(QStringLiteral("start"));
        connectRun(start, model_, *actions.start);
        footer->addWidget(start);
    } else {
        footer->addWidget(unavailable(footerHolder));
    }
}

}  // namespace orbilane::control_center
