#pragma once
// The right-hand column's panels: the host that builds the open panel for the selected device
// (the send and control panels and the activity list have files of their own), the display
// panel (how this computer serves an extra display) and the remote-desktop panel (how a
// computer's desktop is viewed). These two edit the remote display settings and start and stop
// through the remote display service's actions, looked up again at every rebuild. Main thread
// only.

#include "Platform/ObserverToken.h"
#include "Platform/UserDefaults.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlCenterViewModel.h"

#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace orbilane {

struct ControlCenterSlots;

namespace control_center {

// The panel of `kind` for `device`.
QWidget* actionPanelView(ControlCenterViewModel::ActionPanel::Kind kind, const std::shared_ptr<Device>& device,
                         ControlCenterViewModel& model, const std::shared_ptr<UserDefaults>& defaults,
                         const ControlCenterSlots& parts, QWidget* parent = nullptr);

// The activity list over the program's activity log.
QWidget* activityPanelView(QWidget* parent = nullptr);

// A panel whose body is built again after each of its own changes.
class SettingsPanel : public QWidget {
    Q_OBJECT
public:
    SettingsPanel(std::shared_ptr<Device> device, ControlCenterViewModel& model, std::shared_ptr<UserDefaults> defaults,
                  QWidget* parent);
    // Builds the body again once the current event is handled.
    void requestRebuild();
    void rebuild();

protected:
    virtual void build(QVBoxLayout* body, QWidget* footer) = 0;
    virtual void addHeader(QVBoxLayout* column) = 0;
    // Writes a setting; the panel redraws.
    void store(const char* key, UserDefaults::Json value);
    void closePanel();

    std::shared_ptr<Device> device_;
    ControlCenterViewModel& model_;
    std::shared_ptr<UserDefaults> defaults_;

private:
    void setUpColumns();

    QWidget* content_ = nullptr;
    QWidget* footerHolder_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* scroll_ = nullptr;
    bool columnsSetUp_ = false;
    DeferredCall rebuildLater_;
};

class DisplayPanelView : public SettingsPanel {
    Q_OBJECT
public:
    DisplayPanelView(std::shared_ptr<Device> device, ControlCenterViewModel& model,
                     std::shared_ptr<UserDefaults> defaults, QWidget* parent = nullptr);

protected:
    void addHeader(QVBoxLayout* column) override;
    void build(QVBoxLayout* body, QWidget* footer) override;
};

class RemoteDesktopPanelView : public SettingsPanel {
    Q_OBJECT
public:
    RemoteDesktopPanelView(std::shared_ptr<Device> device, ControlCenterViewModel& model,
                           std::shared_ptr<UserDefaults> defaults, QWidget* parent = nullptr);

protected:
    void addHeader(QVBoxLayout* column) override;
    void build(QVBoxLayout* body, QWidget* footer) override;
};

}  // namespace control_center
}  // namespace orbilane
