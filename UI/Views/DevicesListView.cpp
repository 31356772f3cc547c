#include "UI/Views/DevicesListView.h"

#include "UI/Controllers/DevicesListViewModel.h"
#include "UI/Views/DeviceInfoView.h"
#include "UI/Views/DeviceRowView.h"
#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace orbilane {

namespace {

QToolButton* symbolButton(Symbol symbol, const QColor& color, const QString& text, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setText(text);
    button->setToolTip(tip);
    button->setIcon(QIcon(symbolPixmap(symbol, 16, color, parent->devicePixelRatioF())));
    button->setIconSize(QSize(16, 16));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    return button;
}

}  // namespace

DevicesListView::DevicesListView(DevicesListViewModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setMinimumSize(400, 300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setAutoFillBackground(true);
    header->setBackgroundRole(QPalette::Button);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 6, 16, 6);
    auto* title = style::plainLabel(tr("Devices"), header);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    style::setTextColor(title, style::secondaryText(palette()));
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    refresh_ = symbolButton(Symbol::arrowClockwise, QColor(0xd4, 0xa0, 0x00), tr("Refresh"),
                            tr("Discover devices (Ctrl+R)"), header);
    refresh_->setObjectName(QStringLiteral("refreshButton"));
    headerRow->addWidget(refresh_);
    forceReconnect_ = symbolButton(
        Symbol::boltSlash, style::red(), tr("Force Reconnect"),
        tr("⚠ Zap reconnect: closes active TCP connections, waits for teardown, then rediscovers devices."), header);
    forceReconnect_->setObjectName(QStringLiteral("forceReconnectButton"));
    headerRow->addWidget(forceReconnect_);
    layout->addWidget(header);
    layout->addWidget(style::divider(this));

    pages_ = new QStackedWidget(this);
    empty_ = new QWidget(pages_);
    empty_->setObjectName(QStringLiteral("emptyState"));
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setSpacing(12);
    emptyColumn->addStretch(1);
    auto* antenna = new QLabel(empty_);
    antenna->setPixmap(symbolPixmap(Symbol::antennaRadiowaves, 48, style::secondaryText(palette()), devicePixelRatioF()));
    antenna->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(antenna);
    auto* none = style::plainLabel(tr("No Devices Found"), empty_);
    none->setFont(headline);
    none->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(none);
    auto* hint = style::plainLabel(tr("Make sure KDE Connect is running on your other devices"), empty_);
    hint->setFont(style::font(style::TextStyle::caption));
    style::setTextColor(hint, style::secondaryText(palette()));
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    emptyColumn->addWidget(hint);
    auto* emptyRefresh = new QPushButton(tr("Refresh"), empty_);
    emptyRefresh->setObjectName(QStringLiteral("emptyRefreshButton"));
    style::applyButtonStyle(emptyRefresh, style::ButtonStyle::prominent);
    emptyColumn->addWidget(emptyRefresh, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    pages_->addWidget(empty_);

    list_ = new QListWidget(pages_);
    list_->setObjectName(QStringLiteral("deviceList"));
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setSpacing(2);
    pages_->addWidget(list_);
    layout->addWidget(pages_, 1);

    const auto refresh = [this] {
        if (model_) model_->refresh();
    };
    connect(refresh_, &QToolButton::clicked, this, refresh);
    connect(emptyRefresh, &QPushButton::clicked, this, refresh);
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, refresh);
    connect(forceReconnect_, &QToolButton::clicked, this, &DevicesListView::askToForceReconnect);
    connect(model_, &DevicesListViewModel::devicesChanged, this, &DevicesListView::rebuild);
    connect(model_, &DevicesListViewModel::showingDeviceInfoChanged, this, &DevicesListView::presentInfo);
    rebuild();
}

bool DevicesListView::showsEmptyState() const { return pages_->currentWidget() == empty_; }

std::vector<DeviceRowView*> DevicesListView::rows() const {
    std::vector<DeviceRowView*> rows;
    for (int i = 0; i < list_->count(); ++i) {
        if (auto* row = qobject_cast<DeviceRowView*>(list_->itemWidget(list_->item(i)))) rows.push_back(row);
    }
    return rows;
}

void DevicesListView::rebuild() {
    list_->clear();
    const auto& devices = model_->devices();
    pages_->setCurrentWidget(devices.empty() ? empty_ : static_cast<QWidget*>(list_));
    for (const auto& device : devices) {
        std::weak_ptr<Device> weak = device;
        DeviceRowView::Actions actions;
        actions.onPairTap = [weak] { pairDevice(weak.lock()); };
        actions.onUnpairTap = [weak] { unpairDevice(weak.lock()); };
        // The sheet opens on the next turn of the event loop, as the row's tap returns first.
        actions.onInfoTap = [model = QPointer<DevicesListViewModel>(model_), weak] {
            QMetaObject::invokeMethod(
                model.data(),
                [model, weak] {
                    auto device = weak.lock();
                    if (model && device) model->setShowingDeviceInfo(IdentifiableDevice{device});
                },
                Qt::QueuedConnection);
        };
        auto* row = new DeviceRowView(device, std::move(actions), list_);
        auto* item = new QListWidgetItem(list_);
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
    }
}

void DevicesListView::askToForceReconnect() {
    if (alert_) {
        alert_->raise();
        return;
    }
    alert_ = new QMessageBox(QMessageBox::Warning, tr("Zap Connections and Reconnect?"),
                             tr("Zap Connections and Reconnect?"), QMessageBox::NoButton, this);
    alert_->setTextFormat(Qt::PlainText);
    alert_->setInformativeText(
        tr("⚠ WARNING: EXPERIMENTAL FEATURE AHEAD\n"
           "\n"
           "This will immediately close all active TCP connections, wait about 10 seconds for teardown, "
           "then trigger rediscovery and reconnect.\n"
           "Use this to immediately hard refresh available devices.\n"
           "\n"
           "TIP: If devices do not reconnect automatically, use the Refresh (Ctrl+R) button."));
    auto* proceed = alert_->addButton(tr("Proceed"), QMessageBox::DestructiveRole);
    proceed->setObjectName(QStringLiteral("proceedButton"));
    style::applyButtonStyle(proceed, style::ButtonStyle::destructive);
    auto* cancel = alert_->addButton(QMessageBox::Cancel);
    alert_->setDefaultButton(cancel);
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert_, &QMessageBox::buttonClicked, this, [this, proceed](QAbstractButton* button) {
        if (button == proceed && model_) model_->forceReconnect();
    });
    alert_->open();
}

void DevicesListView::presentInfo() {
    const auto& shown = model_->showingDeviceInfo();
    if (!shown) {
        if (sheet_) sheet_->close();
        return;
    }
    if (sheet_) {
        if (sheet_->device() == shown->device) return;
        sheet_->disconnect(this);
        sheet_->close();
    }
    sheet_ = new DeviceInfoView(shown->device, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->setWindowModality(Qt::WindowModal);
    connect(sheet_, &QDialog::finished, this, [this] {
        if (model_ && model_->showingDeviceInfo()) model_->setShowingDeviceInfo(std::nullopt);
    });
    sheet_->open();
}

}  // namespace orbilane
