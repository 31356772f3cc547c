#pragma once
// The control center's root: three columns side by side. The sidebar lists the devices with
// their state and links and shows the internet relay's state; the detail column shows a browser
// page, the selected device's page or the empty state; the right-hand column shows the open
// action panel or the activity list. Everything is rebuilt from the model when it announces a
// change. Main thread only.

#include "Core/Utils/Timer.h"
#include "Platform/ObserverToken.h"
#include "Platform/UserDefaults.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlCenterViewModel.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace orbilane {

class DeviceDetailView;

// The views other parts of the program put into the window.
struct ControlCenterSlots {
    // The browser over a connected file system; `onBack` leaves the page.
    std::function<QWidget*(const std::shared_ptr<FileSystem>&, std::function<void()> onBack)> browser;
    // The send and control panels of a device.
    std::function<QWidget*(const std::shared_ptr<Device>&, ControlCenterViewModel&)> sendPanel;
    std::function<QWidget*(const std::shared_ptr<Device>&, ControlCenterViewModel&)> controlPanel;
    // The right-hand column while no panel is open.
    std::function<QWidget*()> activity;
};

class RelayStatusRow : public QWidget {
    Q_OBJECT
public:
    RelayStatusRow(std::shared_ptr<UserDefaults> defaults, std::function<bool()> relayOnline,
                   QWidget* parent = nullptr);
    // Reads the switch and the relay's state again (every 2 s and when the switch changes).
    void update();
    QString stateText() const;

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::function<bool()> relayOnline_;
    QWidget* dot_ = nullptr;
    QLabel* state_ = nullptr;
    QVBoxLayout* dotHolder_ = nullptr;
    std::shared_ptr<Timer> timer_;
    ObserverToken observation_;
};

class ControlCenterView : public QWidget {
    Q_OBJECT
public:
    ControlCenterView(ControlCenterViewModel& model, std::shared_ptr<UserDefaults> defaults,
                      std::function<bool()> relayOnline, ControlCenterSlots parts, QWidget* parent = nullptr);

    ControlCenterViewModel& model() const { return model_; }
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    RelayStatusRow* relayRow() const { return relayRow_; }
    // What the columns show now: "browserConnecting", "browser", "device", "empty"; "panel",
    // "activity".
    QString detailContent() const { return detailContent_; }
    QString rightContent() const { return rightContent_; }
    DeviceDetailView* devicePage() const { return devicePage_; }
    QWidget* sidebar() const { return sidebar_; }
    QWidget* rightColumn() const { return right_; }

    // Draws every column again from the model.
    void rebuild();

private:
    void rebuildSidebar();
    void rebuildDetail();
    void rebuildRight();
    QWidget* browserPage(const ControlCenterViewModel::BrowserPage& page);
    QWidget* emptyState();

    ControlCenterViewModel& model_;
    std::shared_ptr<UserDefaults> defaults_;
    ControlCenterSlots parts_;
    QWidget* sidebar_ = nullptr;
    QLabel* sidebarTitle_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    RelayStatusRow* relayRow_ = nullptr;
    QWidget* detail_ = nullptr;
    QVBoxLayout* detailLayout_ = nullptr;
    QPointer<QWidget> detailContentWidget_;
    struct ShownPage {
        std::string deviceId;
        const FileSystem* fileSystem = nullptr;
        std::string connectingName;
        bool operator==(const ShownPage&) const = default;
    };
    std::optional<ShownPage> shownPage_;
    DeviceDetailView* devicePage_ = nullptr;
    QWidget* right_ = nullptr;
    QVBoxLayout* rightLayout_ = nullptr;
    QPointer<QWidget> rightContentWidget_;
    std::optional<ControlCenterViewModel::ActionPanel> shownPanel_;
    std::weak_ptr<Device> shownDevice_;
    QString detailContent_;
    QString rightContent_;
    control_center::DeferredCall rebuildLater_;
};

}  // namespace orbilane
