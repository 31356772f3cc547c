#include "UI/ControlCenter/ControlCenterView.h"

#include "Core/Devices/Device.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Relay/RelayConnectionProvider.h"
#include "Platform/NotificationCenter.h"
#include "UI/ControlCenter/ActionPanels.h"
#include "UI/ControlCenter/BrowserPages.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlCenterPresenter.h"
#include "UI/ControlCenter/DeviceDetailView.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/Style.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace orbilane {

using namespace control_center;

namespace {

constexpr int sidebarWidth = 264;
constexpr int rightColumnWidth = 334;

QWidget* filledColumn(const QColor& color, QWidget* parent) {
    auto* column = new QWidget(parent);
    QPalette p = column->palette();
    p.setColor(QPalette::Window, color);
    column->setPalette(p);
    column->setAutoFillBackground(true);
    return column;
}

QScrollArea* transparentScrollArea(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    styleScrollBars(scroll);
    return scroll;
}

// One device in the sidebar: type tile, name, status, badges; clicking selects it.
class SidebarDeviceRow : public RoundedBox {
public:
    SidebarDeviceRow(const Device& device, bool isSelected, std::function<void()> select, QWidget* parent)
        : RoundedBox(parent), select_(std::move(select)) {
        setObjectName(QStringLiteral("deviceRow"));
        setProperty("deviceId", QString::fromStdString(device.id()));
        setCursor(Qt::PointingHandCursor);
        setLook(isSelected ? palette::alpha(QColor(Qt::white), 0.06) : QColor(Qt::transparent),
                isSelected ? palette::alpha(QColor(Qt::white), 0.1) : QColor(Qt::transparent), 10);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(11, 11, 11, 11);
        row->setSpacing(11);
        auto* tile = new RoundedBox(this);
        tile->setFixedSize(34, 34);
        tile->setLook(isSelected ? palette::alpha(palette::accent(), 0.16) : palette::fill(), Qt::transparent, 9);
        auto* tileLayout = new QHBoxLayout(tile);
        tileLayout->setContentsMargins(0, 0, 0, 0);
        tileLayout->addWidget(symbolLabel(deviceTypeSymbolName(device.type()), 17,
                                          isSelected ? palette::accentIcon() : palette::textDim(), tile),
                              0, Qt::AlignCenter);
        row->addWidget(tile);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* name = elidedLabel(peerLine(device.name()), palette::font(13.5, QFont::Medium), palette::text(), this);
        name->setObjectName(QStringLiteral("deviceName"));
        texts->addWidget(name);
        const auto status = deviceStatus(device.pairingStatus(), device.isReachable());
        auto* statusRow = new QHBoxLayout;
        statusRow->setSpacing(6);
        statusRow->addWidget(dot(5, device.isReachable() ? palette::green() : palette::textFaint(), this));
        auto* statusText = textLabel(status.text, palette::font(11), palette::textDim(), this);
        statusText->setObjectName(QStringLiteral("deviceStatus"));
        statusRow->addWidget(statusText);
        statusRow->addStretch(1);
        texts->addLayout(statusRow);
        row->addLayout(texts, 1);
        row->addWidget(transportBadges(shownTransports(device),
                                       device.isReachable() ? palette::textDim() : palette::textFaint(), 12, this));
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && select_) {
            // Runs after this event: selecting rebuilds the sidebar and this row with it.
            QTimer::singleShot(0, this, select_);
        }
        RoundedBox::mouseReleaseEvent(event);
    }

private:
    std::function<void()> select_;
};

}  // namespace

// ---- RelayStatusRow

RelayStatusRow::RelayStatusRow(std::shared_ptr<UserDefaults> defaults, std::function<bool()> relayOnline,
                               QWidget* parent)
    : QWidget(parent), defaults_(std::move(defaults)), relayOnline_(std::move(relayOnline)) {
    setObjectName(QStringLiteral("relayStatusRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(22, 0, 22, 14);
    row->setSpacing(8);
    dotHolder_ = new QVBoxLayout;
    dotHolder_->setContentsMargins(0, 0, 0, 0);
    row->addLayout(dotHolder_);
    row->addWidget(control_center::textLabel(tr("Internet Relay"), palette::font(11.5, QFont::Medium),
                                             palette::textDim(), this));
    row->addStretch(1);
    state_ = control_center::textLabel(QString(), palette::font(10.5), palette::textFaint(), this);
    state_->setObjectName(QStringLiteral("relayState"));
    row->addWidget(state_);
    update();
    timer_ = Timer::compatScheduledTimer(2.0, true, [self = QPointer<RelayStatusRow>(this)](Timer&) {
        if (self) self->update();
    });
    if (defaults_) {
        observation_ = defaults_->observe(RelayConnectionProvider::enabledKey, [self = QPointer<RelayStatusRow>(this)](
                                                                                   const std::string&) {
            QMetaObject::invokeMethod(
                qApp, [self] {
                    if (self) self->update();
                },
                Qt::QueuedConnection);
        });
    }
    connect(this, &QObject::destroyed, this, [timer = timer_] {
        if (timer) timer->invalidate();
    });
}

void RelayStatusRow::update() {
    const bool enabled = defaults_ && defaults_->boolean(RelayConnectionProvider::enabledKey).value_or(false);
    const auto state = relayState(enabled, relayOnline_ && relayOnline_());
    QColor color = palette::textFaint();
    if (state == RelayState::online) color = palette::green();
    if (state == RelayState::connecting) color = palette::warn();
    if (dot_) dot_->deleteLater();
    dot_ = control_center::dot(7, color, this);
    dotHolder_->addWidget(dot_);
    state_->setText(relayStateText(state));
}

QString RelayStatusRow::stateText() const { return state_->text(); }

// ---- ControlCenterView

ControlCenterView::ControlCenterView(ControlCenterViewModel& model, std::shared_ptr<UserDefaults> defaults,
                                     std::function<bool()> relayOnline, ControlCenterSlots parts, QWidget* parent)
    : QWidget(parent),
      model_(model),
      defaults_(std::move(defaults)),
      parts_(std::move(parts)),
      rebuildLater_(this, [this] { rebuild(); }) {
    setObjectName(QStringLiteral("controlCenterView"));
    setMinimumSize(1150, 560);
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);

    sidebar_ = filledColumn(palette::panel(), this);
    sidebar_->setFixedWidth(sidebarWidth);
    auto* side = new QVBoxLayout(sidebar_);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);
    side->addSpacing(22);
    sidebarTitle_ = textLabel(QString(), palette::mono(10, QFont::DemiBold, 1.3), palette::textFaint(), sidebar_);
    sidebarTitle_->setObjectName(QStringLiteral("sidebarTitle"));
    sidebarTitle_->setContentsMargins(22, 0, 22, 14);
    side->addWidget(sidebarTitle_);
    auto* scroll = transparentScrollArea(sidebar_);
    auto* list = new QWidget(scroll);
    rows_ = new QVBoxLayout(list);
    rows_->setContentsMargins(14, 0, 14, 0);
    rows_->setSpacing(4);
    rows_->addStretch(1);
    scroll->setWidget(list);
    side->addWidget(scroll, 1);
    side->addSpacing(12);
    relayRow_ = new RelayStatusRow(defaults_, std::move(relayOnline), sidebar_);
    side->addWidget(relayRow_);
    columns->addWidget(sidebar_);
    columns->addWidget(hairline(true, this));

    detail_ = filledColumn(palette::canvas(), this);
    detailLayout_ = new QVBoxLayout(detail_);
    detailLayout_->setContentsMargins(0, 0, 0, 0);
    devicePage_ = new DeviceDetailView(model_, defaults_, detail_);
    devicePage_->hide();
    detailLayout_->addWidget(devicePage_);
    columns->addWidget(detail_, 1);
    columns->addWidget(hairline(true, this));

    right_ = filledColumn(palette::panel(), this);
    right_->setFixedWidth(rightColumnWidth);
    rightLayout_ = new QVBoxLayout(right_);
    rightLayout_->setContentsMargins(0, 0, 0, 0);
    columns->addWidget(right_);

    // Coalesced and run after the event that changed the model: a button that changed it may
    // be among the widgets rebuilt.
    connect(&model_, &ControlCenterViewModel::changed, this, [this] { rebuildLater_.request(); });
    rebuild();
}

void ControlCenterView::rebuild() {
    rebuildSidebar();
    rebuildDetail();
    rebuildRight();
}

void ControlCenterView::rebuildSidebar() {
    sidebarTitle_->setText(sidebarTitle(model_.devices().size()));
    while (rows_->count() > 1) {
        auto* item = rows_->takeAt(0);
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    int index = 0;
    for (const auto& device : model_.devices()) {
        const bool selected = model_.selectedDeviceId() == device->id();
        auto* row = new SidebarDeviceRow(*device, selected,
                                         [model = QPointer<ControlCenterViewModel>(&model_), id = device->id()] {
                                             if (model) model->setSelectedDeviceId(id);
                                         },
                                         rows_->parentWidget());
        rows_->insertWidget(index++, row);
    }
}

QWidget* ControlCenterView::emptyState() {
    auto* empty = new QWidget(detail_);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(empty);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(symbolLabel("laptopcomputer.and.iphone", 48, palette::textDim(), empty), 0, Qt::AlignHCenter);
    column->addWidget(textLabel(tr("No devices yet"), palette::font(17, QFont::Medium), palette::text(), empty), 0,
                      Qt::AlignHCenter);
    auto* hint = textLabel(tr("Open Orbilane on your phone or tablet and make sure both are on the same Wi-Fi network."),
                           palette::font(13), palette::textDim(), empty);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setFixedWidth(360);
    column->addWidget(hint, 0, Qt::AlignHCenter);
    auto* look = new QPushButton(tr("Look for Devices"), empty);
    look->setObjectName(QStringLiteral("lookForDevices"));
    style::applyButtonStyle(look, style::ButtonStyle::prominent);
    connect(look, &QPushButton::clicked, this, [this] {
        NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
        model_.refresh();
    });
    column->addWidget(look, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return empty;
}

QWidget* ControlCenterView::browserPage(const ControlCenterViewModel::BrowserPage& page) {
    auto onBack = [model = QPointer<ControlCenterViewModel>(&model_)] {
        if (!model) return;
        // After the click that asked for it: the page goes with it.
        QMetaObject::invokeMethod(
            model, [model] { model->closeBrowser(); }, Qt::QueuedConnection);
    };
    if (const auto* connecting = std::get_if<ControlCenterViewModel::BrowserPage::Connecting>(&page.content)) {
        detailContent_ = QStringLiteral("browserConnecting");
        return browserConnectingPane(peerLine(connecting->deviceName), onBack, detail_);
    }
    detailContent_ = QStringLiteral("browser");
    const auto& ready = std::get<ControlCenterViewModel::BrowserPage::Ready>(page.content);
    QWidget* browser = parts_.browser ? parts_.browser(ready.fileSystem, onBack) : nullptr;
    return inlineBrowserPane(browser, onBack, detail_);
}

void ControlCenterView::rebuildDetail() {
    QWidget* replacement = nullptr;
    if (const auto& page = model_.browser()) {
        // The same page keeps its widgets, and the browser its state.
        const auto* ready = std::get_if<ControlCenterViewModel::BrowserPage::Ready>(&page->content);
        const auto* connecting = std::get_if<ControlCenterViewModel::BrowserPage::Connecting>(&page->content);
        const ShownPage shown{page->deviceId, ready ? ready->fileSystem.get() : nullptr,
                              connecting ? connecting->deviceName : std::string()};
        if (detailContentWidget_ && shownPage_ == shown) return;
        shownPage_ = shown;
        replacement = browserPage(*page);
        devicePage_->hide();
    } else if (auto device = model_.selectedDevice()) {
        detailContent_ = QStringLiteral("device");
        if (devicePage_->isHidden()) devicePage_->startAfresh();
        devicePage_->show();
        devicePage_->showDevice(device);
    } else {
        detailContent_ = QStringLiteral("empty");
        devicePage_->showDevice(nullptr);
        devicePage_->hide();
        replacement = emptyState();
    }
    if (!model_.browser()) shownPage_.reset();
    if (detailContentWidget_) {
        detailContentWidget_->hide();
        detailContentWidget_->deleteLater();
    }
    detailContentWidget_ = replacement;
    if (replacement) detailLayout_->addWidget(replacement, 1);
}

void ControlCenterView::rebuildRight() {
    const auto& panel = model_.actionPanel();
    auto device = model_.selectedDevice();
    std::optional<ControlCenterViewModel::ActionPanel> shown;
    if (panel && !model_.browser() && device && device->id() == panel->deviceId) shown = panel;
    // The same panel, or the activity list again, stays and draws itself anew.
    if (rightContentWidget_ && shown == shownPanel_ && (!shown || shownDevice_.lock() == device)) {
        if (auto* settings = qobject_cast<SettingsPanel*>(rightContentWidget_.data())) settings->requestRebuild();
        return;
    }
    QWidget* replacement = nullptr;
    if (shown) {
        rightContent_ = QStringLiteral("panel");
        replacement = actionPanelView(shown->kind, device, model_, defaults_, parts_, right_);
    } else {
        rightContent_ = QStringLiteral("activity");
        replacement = parts_.activity ? parts_.activity() : activityPanelView(right_);
    }
    shownPanel_ = shown;
    shownDevice_ = shown ? device : nullptr;
    if (rightContentWidget_) {
        rightContentWidget_->hide();
        rightContentWidget_->deleteLater();
    }
    rightContentWidget_ = replacement;
    replacement->setParent(right_);
    rightLayout_->addWidget(replacement, 1);
}

}  // namespace orbilane
