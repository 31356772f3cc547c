#pragma once
// The selected device's page: what the device is and its state, Pair or Unpair, and for a
// paired device in reach the stats strip and two tabs, the functions its services offer and
// its service switches with the clipboard and relay settings. The page is built again from the
// device, the model and the device manager at every model change; the chosen tab and the
// measured width stay while the selection moves. Main thread only.

#include "Platform/UserDefaults.h"
#include "Services/RunCommandMenuSource.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlCenterViewModel.h"

#include <QPointer>
#include <QScrollArea>

#include <memory>

#include <QMessageBox>
class QMenu;
class QVBoxLayout;

namespace orbilane {

class DeviceDetailView : public QScrollArea {
    Q_OBJECT
public:
    DeviceDetailView(ControlCenterViewModel& model, std::shared_ptr<UserDefaults> defaults, QWidget* parent = nullptr);

    // The tab and width a page starts with: when the column starts showing a device page.
    void startAfresh();
    // Builds the page for `device` (none: an empty page).
    void showDevice(const std::shared_ptr<Device>& device);
    const std::shared_ptr<Device>& device() const { return device_; }
    // "actions" or "plugins".
    const QString& tab() const { return tab_; }
    void setTab(const QString& tab);
    // The unpair confirmation while it is open.
    QMessageBox* unpairConfirmation() const { return confirmation_; }
    // The device's command menu that "Run Command" showed at its button, while it is shown.
    QMenu* commandMenu() const;
    void confirmUnpair();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    QWidget* header(QWidget* parent);
    QWidget* pairingPrompt(QWidget* parent);
    QWidget* unreachableNotice(QWidget* parent);
    QWidget* statsStrip(QWidget* parent);
    QWidget* functionsSection(QWidget* parent);
    QWidget* actionsGrid(QWidget* parent);
    QWidget* pluginsSection(QWidget* parent);
    void rebuildSoon();
    void showCommandMenu(const std::shared_ptr<RunCommandMenuSource>& source, QWidget* button);

    ControlCenterViewModel& model_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<Device> device_;
    QString tab_ = QStringLiteral("actions");
    double contentWidth_ = 720;
    int columns_ = 3;
    QPointer<QWidget> page_;
    QPointer<QMessageBox> confirmation_;
    QPointer<QMenu> commandMenu_;
    control_center::DeferredCall rebuildLater_;
};

// The clipboard settings card: "Send automatically", "Apply received".
QWidget* clipboardSection(const std::shared_ptr<UserDefaults>& defaults, QWidget* parent = nullptr);
// The relay settings card: "Enabled", and while it is on the server and the three allow switches.
QWidget* relaySection(const std::shared_ptr<UserDefaults>& defaults, QWidget* parent = nullptr);

}  // namespace orbilane
