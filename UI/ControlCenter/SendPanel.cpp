#include "UI/ControlCenter/SendPanel.h"

#include "Core/Devices/Device.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Services/ActivityLog.h"
#include "Services/Share/ExtensionShareService.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlCenterPresenter.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/Views/PeerLine.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace orbilane::control_center {

std::optional<ServiceAction> shareAction(const ControlCenterViewModel& model, const std::shared_ptr<Device>& device) {
    if (!device) return std::nullopt;
    for (auto& action : model.actions(device)) {
        if (action.service && idSuffix(action.service->id()) == "share") return action;
    }
    return std::nullopt;
}

namespace {

std::vector<Url> localFilesIn(const QList<QByteArray>& lines) {
    std::vector<Url> files;
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        const auto url = Url::parse(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
        if (!url || !url->isFileUrl()) continue;
        if (const auto& host = url->host(); host && !host->empty() && *host != "localhost") continue;
        const std::string path = url->path();
        if (!path.starts_with('/')) continue;
        files.push_back(Url::fromFilePath(path));
    }
    return files;
}

}  // namespace

std::vector<Url> droppedLocalFiles(const QMimeData& data) {
    // The list as sent keeps a name's bytes even when they are not UTF-8. Some sources hand it
    // over in another encoding; the URLs Qt decoded from it keep the bytes in their encoded form.
    auto files = localFilesIn(data.data(QStringLiteral("text/uri-list")).split('\n'));
    if (!files.empty()) return files;
    QList<QByteArray> encoded;
    for (const QUrl& url : data.urls()) encoded.push_back(url.toEncoded());
    return localFilesIn(encoded);
}

// ---- DropArea

DropArea::DropArea(std::function<std::vector<Url>(const QMimeData&)> filesIn,
                   std::function<void(const std::vector<Url>&)> dropped, QWidget* parent)
    : QWidget(parent), filesIn_(std::move(filesIn)), dropped_(std::move(dropped)) {
    setObjectName(QStringLiteral("dropArea"));
    setAcceptDrops(true);
}

void DropArea::setTargeted(bool targeted) {
    if (targeted_ == targeted) return;
    targeted_ = targeted;
    update();
}

void DropArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    constexpr double width = 1.5;
    constexpr double radius = 14;
    // The border lies inside the edge.
    const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, targeted_ ? 13 : 5));
    painter.drawRoundedRect(box, radius, radius);
    QPen pen(targeted_ ? palette::alpha(palette::accent(), 0.7) : QColor(255, 255, 255, 41), width);
    // Qt counts dashes in pen widths.
    pen.setDashPattern({11 / width, 8 / width});
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box, radius, radius);
}

void DropArea::dragEnterEvent(QDragEnterEvent* event) {
    // Always a copy: a source offering to move must not delete what it gave us.
    const QMimeData* data = event->mimeData();
    auto files = data && (event->possibleActions() & Qt::CopyAction) && filesIn_ ? filesIn_(*data) : std::vector<Url>();
    if (!files.empty()) {
        hovering_ = std::move(files);
        event->setDropAction(Qt::CopyAction);
        event->accept();
        setTargeted(true);
        return;
    }
    Logger::ui().debug("Drag not taken: {}",
                       data ? data->formats().join(QStringLiteral(", ")).toStdString() : std::string("no data"));
    event->ignore();
}

void DropArea::dragMoveEvent(QDragMoveEvent* event) {
    if (!targeted_) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropArea::dragLeaveEvent(QDragLeaveEvent* event) {
    setTargeted(false);
    hovering_.clear();
    event->accept();
}

void DropArea::dropEvent(QDropEvent* event) {
    const bool wasTargeted = targeted_;
    setTargeted(false);
    auto hovering = std::move(hovering_);
    hovering_.clear();
    std::vector<Url> files;
    if (wasTargeted && event->mimeData() && filesIn_) files = filesIn_(*event->mimeData());
    if (files.empty()) files = std::move(hovering);
    if (!wasTargeted || files.empty()) {
        Logger::ui().debug("Drop not taken");
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (dropped_) dropped_(files);
}

// ---- SendPanelView

SendPanelView::SendPanelView(std::shared_ptr<Device> device, ControlCenterViewModel& model, QWidget* parent)
    : QWidget(parent), device_(std::move(device)), model_(model) {
    setObjectName(QStringLiteral("sendPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QString name = peerLine(device_->name());
    column->addWidget(panelHeader("paperplane", tr("Send files"), tr("to ") + name, panelCloser(model_), this));

    auto* dropHolder = new QVBoxLayout;
    dropHolder->setContentsMargins(22, 22, 22, 22);
    dropArea_ = new DropArea([this](const QMimeData& data) { return filesToSend(data); },
                             [this](const std::vector<Url>& files) { send(files); }, this);
    auto* inside = new QVBoxLayout(dropArea_);
    inside->setSpacing(16);
    inside->addStretch(1);
    inside->addWidget(symbolLabel("square.and.arrow.up", 30, palette::accentIcon(), dropArea_), 0, Qt::AlignHCenter);
    auto* title = textLabel(tr("Drop files here"), palette::font(14, QFont::Medium), palette::text(), dropArea_);
    title->setObjectName(QStringLiteral("dropTitle"));
    inside->addWidget(title, 0, Qt::AlignHCenter);
    auto* hint = textLabel(tr("They land in Downloads on ") + name + QStringLiteral("."), palette::font(11.5),
                           palette::textDim(), dropArea_);
    hint->setObjectName(QStringLiteral("dropHint"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setMaximumWidth(200);
    hint->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The sentence takes up to 200 wide and wraps; the row centres it.
    auto* hintRow = new QHBoxLayout;
    hintRow->addStretch(1);
    hintRow->addWidget(hint, 100);
    hintRow->addStretch(1);
    inside->addLayout(hintRow);
    inside->addStretch(1);
    dropHolder->addWidget(dropArea_, 1);
    column->addLayout(dropHolder, 1);

    column->addWidget(hairline(false, this));
    auto* buttonRow = new QVBoxLayout;
    buttonRow->setContentsMargins(22, 18, 22, 22);
    auto* browseButton = prominentButton(tr("Browse for files"), this);
    browseButton->setObjectName(QStringLiteral("browseFiles"));
    connect(browseButton, &QPushButton::clicked, this, [this] { browse(); });
    buttonRow->addWidget(browseButton);
    column->addLayout(buttonRow);
}

std::vector<Url> SendPanelView::filesToSend(const QMimeData& data) const {
    const auto action = shareAction(model_, device_);
    if (!action || !std::dynamic_pointer_cast<ExtensionShareService>(action->service)) return {};
    return droppedLocalFiles(data);
}

bool SendPanelView::send(const std::vector<Url>& files) {
    const auto action = shareAction(model_, device_);
    if (!action) return false;
    auto share = std::dynamic_pointer_cast<ExtensionShareService>(action->service);
    if (!share) return false;
    auto queue = MainQueue::main();
    if (files.empty() || !queue) return false;
    Logger::ui().debug("Dropped: {} local files", files.size());
    // The calls hold the service and the device: they still go when the panel has closed.
    for (const auto& url : files) {
        queue->post([share, device = device_, url] {
            if (share->shareFromExtension(url, device) != ExtensionShareResult::skipped) return;
            // An unreachable or unpaired device has the share service's own notification.
            if (!device->isReachable() || device->pairingStatus() != PairingStatus::Paired) return;
            ActivityLog::record("Could not send " + url.lastPathComponent() + " to " + device->name(),
                                ActivityLog::Kind::warn);
        });
    }
    return true;
}

void SendPanelView::browse() {
    if (auto action = shareAction(model_, device_)) action->perform();
}

}  // namespace orbilane::control_center
