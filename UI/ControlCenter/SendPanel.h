#pragma once
// The send panel: files dragged onto its drop area, or chosen with "Browse for files", go to the
// device through the share service, one share packet each. The panel sends nothing itself and
// shows no progress: the share service posts the notifications and writes the activity log.
// Main thread only.

#include "Core/Devices/Service.h"
#include "Core/Utils/Url.h"
#include "UI/ControlCenter/ControlCenterViewModel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMimeData;

namespace orbilane::control_center {

// The device's share action now: the first action of a service whose id ends in ".share"; none
// without a device manager or for a device that cannot take shares.
std::optional<ServiceAction> shareAction(const ControlCenterViewModel& model, const std::shared_ptr<Device>& device);

// The local files a drag carries, in its order: the "file" URLs of its URI list with no host or
// "localhost"; texts, links and other URLs are left out. Paths keep their bytes as encoded.
std::vector<Url> droppedLocalFiles(const QMimeData& data);

// The rounded, dashed drop area; its fill and border brighten while a drag it takes hovers.
class DropArea : public QWidget {
    Q_OBJECT
public:
    // `filesIn` gives the files a drag would send (none: it is refused); `dropped` receives
    // those of an accepted drop.
    DropArea(std::function<std::vector<Url>(const QMimeData&)> filesIn,
             std::function<void(const std::vector<Url>&)> dropped, QWidget* parent = nullptr);
    bool isTargeted() const { return targeted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setTargeted(bool targeted);

    std::function<std::vector<Url>(const QMimeData&)> filesIn_;
    std::function<void(const std::vector<Url>&)> dropped_;
    bool targeted_ = false;
    // The files as read when the drag came in: an X source may no longer hand its list over at
    // the drop itself.
    std::vector<Url> hovering_;
};

class SendPanelView : public QWidget {
    Q_OBJECT
public:
    SendPanelView(std::shared_ptr<Device> device, ControlCenterViewModel& model, QWidget* parent = nullptr);

    // Whether a drag carrying `data` would be taken: the share action exists, its service is
    // the share service and some URL is a local file.
    bool takesDrop(const QMimeData& data) const { return !filesToSend(data).empty(); }
    // The local files of `data` when the drop would be taken, else none.
    std::vector<Url> filesToSend(const QMimeData& data) const;
    // Takes the drop when takesDrop: each local file goes to the share service in its own call,
    // posted to the main queue, in the drop's order. A file it skips while the device could take
    // it (a folder, a file gone or unreadable) gets a warning in the activity log.
    bool handleDrop(const QMimeData& data) { return send(filesToSend(data)); }
    bool send(const std::vector<Url>& files);
    // "Browse for files": runs the share action when there is one.
    void browse();

    DropArea* dropArea() const { return dropArea_; }

private:
    std::shared_ptr<Device> device_;
    ControlCenterViewModel& model_;
    DropArea* dropArea_ = nullptr;
};

}  // namespace orbilane::control_center
