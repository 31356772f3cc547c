#include "UI/ControlCenter/DeviceDetailView.h"

#include "Core/Devices/Device.h"
#include "Core/Relay/RelayConnectionProvider.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlCenterPresenter.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/RunCommandQMenu.h"
#include "UI/Controllers/DevicesListViewModel.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/Style.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QSpacerItem>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace orbilane {

using namespace control_center;

namespace {

constexpr double maxContentWidth = 760;
// What a window manager puts beside a window's title (its icon and buttons), and the widest a
// confirmation grows for its title (a longer name is cut there).
constexpr int titleBarExtras = 150;
constexpr int maximumTitleWidth = 560;

QLabel* wrapped(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = textLabel(text, font, color, parent);
    label->setWordWrap(true);
    return label;
}

QFont headline() { return palette::font(13.5, QFont::DemiBold); }
QFont callout() { return palette::font(13); }

// A card of the settings look holding `content` with 18 px around it.
QWidget* noticeCard(QWidget* parent, const std::function<void(QVBoxLayout*, QWidget*)>& fill) {
    auto* card = settingsCard(parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 18, 18, 18);
    fill(column, card);
    return card;
}

// A cell's progress bar: a 3-px track with the fraction filled from the leading edge.
class Bar : public QWidget {
public:
    Bar(double fraction, QColor color, QWidget* parent)
        : QWidget(parent), fraction_(std::clamp(fraction, 0.0, 1.0)), color_(std::move(color)) {
        setFixedHeight(3);
        setObjectName(QStringLiteral("bar"));
        setProperty("fraction", fraction_);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::track());
        painter.drawRoundedRect(QRectF(rect()), 2, 2);
        if (fraction_ > 0) {
            painter.setBrush(color_);
            painter.drawRoundedRect(QRectF(0, 0, width() * fraction_, height()), 2, 2);
        }
    }

private:
    double fraction_;
    QColor color_;
};

QWidget* divider(int inset, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(inset, 0, 0, 0);
    row->addWidget(hairline(false, holder));
    return holder;
}

}  // namespace

DeviceDetailView::DeviceDetailView(ControlCenterViewModel& model, std::shared_ptr<UserDefaults> defaults,
                                   QWidget* parent)
    : QScrollArea(parent), model_(model), defaults_(std::move(defaults)), rebuildLater_(this, [this] { build(); }) {
    setObjectName(QStringLiteral("devicePage"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    styleScrollBars(this);
}

void DeviceDetailView::startAfresh() {
    tab_ = QStringLiteral("actions");
    contentWidth_ = 720;
}

void DeviceDetailView::showDevice(const std::shared_ptr<Device>& device) {
    device_ = device;
    build();
}

void DeviceDetailView::setTab(const QString& tab) {
    tab_ = tab;
    rebuildSoon();
}

void DeviceDetailView::rebuildSoon() { rebuildLater_.request(); }

void DeviceDetailView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    contentWidth_ = std::min<double>(viewport()->width(), maxContentWidth);
    if (gridColumns(contentWidth_) != columns_ && device_) rebuildSoon();
}

void DeviceDetailView::build() {
    const int scrolled = verticalScrollBar()->value();
    columns_ = gridColumns(contentWidth_);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("devicePageContent"));
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* stackHolder = new QWidget(page);
    stackHolder->setMaximumWidth(static_cast<int>(maxContentWidth));
    auto* stack = new QVBoxLayout(stackHolder);
    stack->setContentsMargins(34, 34, 34, 40);
    stack->setSpacing(22);
    if (device_) {
        stack->addWidget(header(stackHolder));
        switch (pageSection(device_->pairingStatus(), device_->isReachable())) {
            case PageSection::pairingPrompt: stack->addWidget(pairingPrompt(stackHolder)); break;
            case PageSection::unreachableNotice: stack->addWidget(unreachableNotice(stackHolder)); break;
            case PageSection::functions:
                stack->addWidget(statsStrip(stackHolder));
                stack->addWidget(functionsSection(stackHolder));
                break;
        }
    }
    stack->addStretch(1);
    // As wide as the column allows up to the limit, from the leading edge.
    outer->addWidget(stackHolder, 1);
    outer->addStretch(0);
    setWidget(page);  // deletes the previous page
    page_ = page;
    verticalScrollBar()->setValue(scrolled);
}

QWidget* DeviceDetailView::header(QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("deviceHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(18);
    auto* tile = new RoundedBox(header);
    tile->setFixedSize(54, 54);
    tile->setLook(palette::alpha(palette::accent(), 0.14), palette::alpha(palette::accent(), 0.28), 14);
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(symbolLabel(deviceTypeSymbolName(device_->type()), 26, palette::accentIcon(), tile), 0,
                          Qt::AlignCenter);
    row->addWidget(tile, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 2, 0, 0);
    texts->setSpacing(9);
    auto* name = elidedLabel(peerLine(device_->name()), palette::font(26, QFont::DemiBold), palette::text(), header);
    name->setObjectName(QStringLiteral("pageDeviceName"));
    texts->addWidget(name);
    auto* line = new QHBoxLayout;
    line->setSpacing(14);
    const auto status = deviceStatus(device_->pairingStatus(), device_->isReachable());
    line->addWidget(statusPill(device_->isReachable(), status.text, header));
    auto* kind = new QHBoxLayout;
    kind->setSpacing(6);
    kind->addWidget(textLabel(deviceTypeLabel(device_->type()), palette::font(12), palette::textDim(), header));
    kind->addWidget(transportBadges(shownTransports(*device_), palette::textDim(), 12, header));
    line->addLayout(kind);
    line->addStretch(1);
    texts->addLayout(line);
    row->addLayout(texts, 1);

    if (device_->pairingStatus() == PairingStatus::Paired) {
        auto* unpair = new QPushButton(tr("Unpair"), header);
        unpair->setObjectName(QStringLiteral("unpair"));
        unpair->setFont(palette::font(12.5, QFont::Medium));
        unpair->setCursor(Qt::PointingHandCursor);
        unpair->setStyleSheet(QStringLiteral("QPushButton { color: rgba(233, 235, 238, 0.7); background: transparent;"
                                             " border: 1px solid rgba(255, 255, 255, 0.1); border-radius: 9px;"
                                             " padding: 8px 14px; }"));
        connect(unpair, &QPushButton::clicked, this, [this] { confirmUnpair(); });
        row->addWidget(unpair, 0, Qt::AlignTop);
    }
    return header;
}

void DeviceDetailView::confirmUnpair() {
    if (!device_ || (confirmation_ && confirmation_->isVisible())) return;
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("unpairConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    palette::apply(box);
    box->setWindowTitle(unpairTitle(device_->name()));
    box->setText(unpairTitle(device_->name()));
    box->setInformativeText(tr("You will need to pair again to use this device with this computer."));
    auto* confirm = box->addButton(tr("Unpair"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmUnpair"));
    style::applyButtonStyle(confirm, style::ButtonStyle::destructive);
    // Unpairing cannot be taken back: Return and Escape both keep the pairing.
    auto* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The box sizes itself to its texts, which are shorter than its title once the window
    // manager has put its buttons beside the title: room for the whole title.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        QFont titleFont = box->font();
        titleFont.setBold(true);
        const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + titleBarExtras;
        grid->addItem(new QSpacerItem(std::min(titleWidth, maximumTitleWidth), 0, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    // The device is held weakly: gone by the answer, nothing happens.
    connect(confirm, &QPushButton::clicked, this,
            [this, weak = std::weak_ptr<Device>(device_), model = QPointer<ControlCenterViewModel>(&model_)] {
                auto device = weak.lock();
                if (!device || !model) return;
                unpairDevice(device);
                model->refresh();
            });
    confirmation_ = box;
    box->open();
}

QWidget* DeviceDetailView::pairingPrompt(QWidget* parent) {
    return noticeCard(parent, [this](QVBoxLayout* column, QWidget* card) {
        card->setObjectName(QStringLiteral("pairingPrompt"));
        column->setSpacing(10);
        column->addWidget(wrapped(tr("This device isn't paired yet"), headline(), palette::text(), card));
        column->addWidget(wrapped(tr("Pair to let it share clipboard, files, notifications and more with this "
                                     "computer. Both devices will show a code — check they match."),
                                  callout(), palette::textDim(), card));
        auto* row = new QHBoxLayout;
        const auto status = device_->pairingStatus();
        if (status == PairingStatus::Requested || status == PairingStatus::RequestedByPeer) {
            auto* spinner = new QProgressBar(card);
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedSize(60, 6);
            row->addWidget(spinner);
            auto* pairing = textLabel(tr("Pairing…"), callout(), palette::textDim(), card);
            pairing->setObjectName(QStringLiteral("pairingText"));
            row->addWidget(pairing);
        } else {
            auto* pair = new QPushButton(tr("Pair"), card);
            pair->setObjectName(QStringLiteral("pair"));
            style::applyButtonStyle(pair, style::ButtonStyle::prominent);
            connect(pair, &QPushButton::clicked, this,
                    [weak = std::weak_ptr<Device>(device_), model = QPointer<ControlCenterViewModel>(&model_)] {
                        // The pairing window opens in the state matching what the request did.
                        if (auto device = weak.lock()) pairDevice(device);
                        if (model) QMetaObject::invokeMethod(model, [model] { model->refresh(); }, Qt::QueuedConnection);
                    });
            row->addWidget(pair);
        }
        row->addStretch(1);
        column->addLayout(row);
    });
}

QWidget* DeviceDetailView::unreachableNotice(QWidget* parent) {
    return noticeCard(parent, [this](QVBoxLayout* column, QWidget* card) {
        card->setObjectName(QStringLiteral("unreachableNotice"));
        column->setSpacing(6);
        column->addWidget(wrapped(tr("Paired, but not reachable right now"), headline(), palette::text(), card));
        column->addWidget(wrapped(tr("Make sure the device is awake and on the same network, or in Bluetooth range."),
                                  callout(), palette::textDim(), card));
    });
}

QWidget* DeviceDetailView::statsStrip(QWidget* parent) {
    const auto plugins = model_.plugins(*device_);
    const int on = static_cast<int>(std::count_if(plugins.begin(), plugins.end(), [](const auto& p) { return p.enabled; }));
    const int functions = static_cast<int>(model_.actions(device_).size());
    const auto cells = control_center::statsStrip(device_->isReachable(), shownTransports(*device_), on,
                                                  static_cast<int>(plugins.size()), functions);
    auto* strip = new RoundedBox(parent);
    strip->setObjectName(QStringLiteral("statsStrip"));
    strip->setLook(palette::hairline(), palette::hairline(), 12);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(1);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const auto& cell = cells[i];
        auto* box = new RoundedBox(strip);
        box->setObjectName(QStringLiteral("statsCell"));
        box->setProperty("label", cell.label);
        box->setProperty("value", cell.value);
        // Inner cells are square; the outer corners follow the strip.
        box->setLook(palette::card(), Qt::transparent, i == 0 || i + 1 == cells.size() ? 11 : 0);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(18, 16, 18, 15);
        column->setSpacing(0);
        column->addWidget(textLabel(cell.label, palette::mono(9.5, QFont::DemiBold, 1.1), palette::textFaint(), box));
        column->addSpacing(10);
        column->addWidget(elidedLabel(cell.value, palette::font(18, QFont::Medium), palette::text(), box));
        column->addSpacing(11);
        column->addWidget(new Bar(cell.fraction, cell.color == CellColor::green ? palette::green() : palette::accent(), box));
        row->addWidget(box, 1);
    }
    return strip;
}

QWidget* DeviceDetailView::functionsSection(QWidget* parent) {
    auto* section = new QWidget(parent);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(26);
    column->addWidget(hubTabRow({{QStringLiteral("actions"), tr("Actions")}, {QStringLiteral("plugins"), tr("Settings")}},
                                tab_, [self = QPointer<DeviceDetailView>(this)](const QString& id) {
                                    if (self) self->setTab(id);
                                }, section));
    column->addWidget(tab_ == QStringLiteral("plugins") ? pluginsSection(section) : actionsGrid(section));
    return section;
}

QWidget* DeviceDetailView::actionsGrid(QWidget* parent) {
    const auto actions = model_.actions(device_);
    if (actions.empty()) {
        auto* none = wrapped(tr("No functions are available for this device."), callout(), palette::textDim(), parent);
        none->setObjectName(QStringLiteral("noFunctions"));
        return none;
    }
    auto* gridHolder = new QWidget(parent);
    gridHolder->setObjectName(QStringLiteral("actionsGrid"));
    auto* grid = new QGridLayout(gridHolder);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(14);
    for (int c = 0; c < columns_; ++c) grid->setColumnStretch(c, 1);
    const std::string deviceId = device_->id();
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto& action = actions[i];
        auto* button = new FunctionButton(action, isPanelOpen(model_, deviceId, action), gridHolder);
        grid->addWidget(button, static_cast<int>(i) / columns_, static_cast<int>(i) % columns_, Qt::AlignTop);
        if (auto source = commandMenuSource(action)) {
            connect(button, &QAbstractButton::clicked, this, [this, source, button] { showCommandMenu(source, button); });
            continue;
        }
        connect(button, &QAbstractButton::clicked, this,
                [model = QPointer<ControlCenterViewModel>(&model_), deviceId, action] {
                    // After the click: the grid is rebuilt by what the action changes.
                    QMetaObject::invokeMethod(
                        model, [model, deviceId, action] {
                            if (model) handleAction(*model, deviceId, action);
                        },
                        Qt::QueuedConnection);
                });
    }
    return gridHolder;
}

QMenu* DeviceDetailView::commandMenu() const {
    QMenu* menu = commandMenu_.data();
    return menu && menu->isVisible() ? menu : nullptr;
}

// The menu belongs to the page, not to the button, so that a rebuild of the grid while it is
// open leaves it whole; it goes when it closes.
void DeviceDetailView::showCommandMenu(const std::shared_ptr<RunCommandMenuSource>& source, QWidget* button) {
    if (!device_) return;
    if (commandMenu_) commandMenu_->deleteLater();
    QMenu* menu = makeDeviceCommandQMenu(source, device_->id(), this);
    menu->setObjectName(QStringLiteral("commandMenu"));
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    commandMenu_ = menu;
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

QWidget* DeviceDetailView::pluginsSection(QWidget* parent) {
    auto* section = new QWidget(parent);
    section->setObjectName(QStringLiteral("pluginsSection"));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(textLabel(tr("Turn off anything you don't want this device to use."), palette::font(12),
                                palette::textDim(), section));
    const auto plugins = model_.plugins(*device_);
    if (plugins.empty()) {
        column->addWidget(wrapped(tr("This device doesn't share any features with this computer."), callout(),
                                  palette::textDim(), section));
    } else {
        auto* card = settingsCard(section);
        card->setObjectName(QStringLiteral("pluginList"));
        auto* list = new QVBoxLayout(card);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(0);
        bool first = true;
        for (const auto& plugin : plugins) {
            if (!first) list->addWidget(divider(46, card));
            first = false;
            auto* rowWidget = new QWidget(card);
            rowWidget->setObjectName(QStringLiteral("pluginRow"));
            rowWidget->setProperty("serviceId", QString::fromStdString(plugin.service->id()));
            auto* row = new QHBoxLayout(rowWidget);
            row->setContentsMargins(14, 8, 14, 8);
            row->setSpacing(11);
            auto* tile = new RoundedBox(rowWidget);
            tile->setFixedSize(26, 26);
            tile->setLook(plugin.enabled ? palette::alpha(palette::accent(), 0.16) : palette::fill(), Qt::transparent, 7);
            auto* tileLayout = new QHBoxLayout(tile);
            tileLayout->setContentsMargins(0, 0, 0, 0);
            tileLayout->addWidget(symbolLabel(serviceSymbolName(plugin.service->id()), 14,
                                              plugin.enabled ? palette::accentIcon() : palette::textDim(), tile),
                                  0, Qt::AlignCenter);
            row->addWidget(tile);
            const auto name = serviceDisplayName(plugin.service->id());
            row->addWidget(textLabel(name, palette::font(13.5, QFont::Medium), palette::text(), rowWidget), 1);
            auto* toggle = new Switch(rowWidget);
            toggle->setObjectName(QStringLiteral("pluginSwitch"));
            toggle->setAccessibleName(name);
            toggle->setChecked(plugin.enabled);
            connect(toggle, &Switch::toggled, this,
                    [model = QPointer<ControlCenterViewModel>(&model_), service = plugin.service,
                     weak = std::weak_ptr<Device>(device_)](bool on) {
                        auto device = weak.lock();
                        if (model && device) model->setPlugin(service, on, device);
                    });
            row->addWidget(toggle);
            list->addWidget(rowWidget);
        }
        column->addWidget(card);
    }
    auto* clipboardHeader = sectionHeader(tr("Clipboard"), section);
    clipboardHeader->setContentsMargins(0, 12, 0, 0);
    column->addWidget(clipboardHeader);
    column->addWidget(clipboardSection(defaults_, section));
    auto* relayHeader = sectionHeader(tr("Internet Relay"), section);
    relayHeader->setContentsMargins(0, 12, 0, 0);
    column->addWidget(relayHeader);
    column->addWidget(relaySection(defaults_, section));
    return section;
}

// ---- Clipboard and relay settings

namespace {

bool storedBool(const std::shared_ptr<UserDefaults>& defaults, const char* key, bool fallback) {
    // As the services read them.
    return defaults ? defaults->boolean(key).value_or(fallback) : fallback;
}

std::function<void(bool)> writer(const std::shared_ptr<UserDefaults>& defaults, const char* key) {
    return [defaults, key](bool on) {
        if (defaults) defaults->set(key, on);
    };
}

}  // namespace

QWidget* clipboardSection(const std::shared_ptr<UserDefaults>& defaults, QWidget* parent) {
    auto* card = settingsCard(parent);
    card->setObjectName(QStringLiteral("clipboardSection"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(settingToggleRow(QObject::tr("Send automatically"),
                                       storedBool(defaults, "clipboardAutoSend", true),
                                       writer(defaults, "clipboardAutoSend"), card));
    column->addWidget(divider(14, card));
    column->addWidget(settingToggleRow(QObject::tr("Apply received"), storedBool(defaults, "clipboardAutoReceive", true),
                                       writer(defaults, "clipboardAutoReceive"), card));
    return card;
}

QWidget* relaySection(const std::shared_ptr<UserDefaults>& defaults, QWidget* parent) {
    auto* card = settingsCard(parent);
    card->setObjectName(QStringLiteral("relaySection"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const auto enabledWriter = writer(defaults, RelayConnectionProvider::enabledKey);
    auto options = std::make_shared<QPointer<QWidget>>();
    column->addWidget(settingToggleRow(QObject::tr("Enabled"),
                                       storedBool(defaults, RelayConnectionProvider::enabledKey, false),
                                       [enabledWriter, options](bool on) {
                                           enabledWriter(on);
                                           // Hidden, not cleared: the stored values stay.
                                           if (*options) (*options)->setVisible(on);
                                       },
                                       card));
    auto* rest = new QWidget(card);
    rest->setObjectName(QStringLiteral("relayOptions"));
    *options = rest;
    auto* restColumn = new QVBoxLayout(rest);
    restColumn->setContentsMargins(0, 0, 0, 0);
    restColumn->setSpacing(0);
    restColumn->addWidget(divider(14, rest));
    auto* serverRow = new QHBoxLayout;
    serverRow->setContentsMargins(14, 9, 14, 9);
    serverRow->addWidget(textLabel(QObject::tr("Server"), palette::font(13.5, QFont::Medium), palette::text(), rest));
    serverRow->addStretch(1);
    auto* server = new QLineEdit(rest);
    server->setObjectName(QStringLiteral("relayServer"));
    server->setFrame(false);
    server->setAlignment(Qt::AlignRight);
    server->setFont(palette::mono(12));
    server->setMaximumWidth(280);
    server->setMinimumWidth(200);
    server->setPlaceholderText(QString::fromLatin1(RelayConnectionProvider::defaultHost));
    server->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: rgba(233, 235, 238, 0.5); }"));
    server->setText(defaults ? QString::fromStdString(defaults->string(RelayConnectionProvider::hostKey).value_or(""))
                             : QString());
    // Every keystroke is stored as typed.
    QObject::connect(server, &QLineEdit::textEdited, server, [defaults](const QString& text) {
        if (defaults) defaults->set(RelayConnectionProvider::hostKey, text.toStdString());
    });
    serverRow->addWidget(server);
    restColumn->addLayout(serverRow);
    restColumn->addWidget(divider(14, rest));
    auto* allow = textLabel(QObject::tr("ALLOW OVER INTERNET"), palette::mono(9, QFont::DemiBold, 1.2),
                            palette::textFaint(), rest);
    allow->setContentsMargins(14, 10, 14, 0);
    restColumn->addWidget(allow);
    const std::vector<std::pair<QString, const char*>> switches = {
        {QObject::tr("Clipboard"), "relayAllowClipboard"},
        {QObject::tr("Notifications"), "relayAllowNotifications"},
        {QObject::tr("Remote input"), "relayAllowRemoteInput"},
    };
    bool first = true;
    for (const auto& [label, key] : switches) {
        if (!first) restColumn->addWidget(divider(14, rest));
        first = false;
        restColumn->addWidget(settingToggleRow(label, storedBool(defaults, key, false), writer(defaults, key), rest));
    }
    column->addWidget(rest);
    rest->setVisible(storedBool(defaults, RelayConnectionProvider::enabledKey, false));
    return card;
}

}  // namespace orbilane
