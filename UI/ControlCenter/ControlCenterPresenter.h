#pragma once
// What the control center's views show and do, as plain functions over the model, the devices
// and the settings: texts, symbols, badges, the stats strip, which panel a function opens and
// what pressing it does, and the display and remote-desktop panels' choices. The views only
// lay these out; tests call them directly. Main thread only.

#include "Core/Configuration/DeviceType.h"
#include "Core/Devices/Service.h"
#include "Core/Link/LinkTypes.h"
#include "Core/Link/PairingStatus.h"
#include "UI/ControlCenter/ControlCenterViewModel.h"

#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orbilane::control_center {

using PanelKind = ControlCenterViewModel::ActionPanel::Kind;

// ---- Services and actions

// The last "."-separated component of a service id; the whole id without a dot.
std::string idSuffix(const std::string& serviceId);
// The user-facing name of a service: fixed for the known ones, else the suffix in words
// ("shareTextMultiple" → "Share Text Multiple", "remote_display_v2" → "Remote Display V2").
QString serviceDisplayName(const std::string& serviceId);
// The symbol names of a service and of an action.
std::string serviceSymbolName(const std::string& serviceId);
std::string actionSymbolName(const ServiceAction& action);

// ---- Devices

std::string deviceTypeSymbolName(DeviceType type);
QString deviceTypeLabel(DeviceType type);

struct Status {
    QString text;  // "pairing…", "available", "not paired", "connected", "not reachable"
    bool green = false;  // the dot (and the pill's text) green, else faint
};
Status deviceStatus(PairingStatus status, bool reachable);

// The links a device shows: its active transports while it is reachable, else none.
std::set<LinkTransportKind> shownTransports(const Device& device);
// Badge symbols in drawing order: "wifi", "globe", "bluetooth", each only when present.
std::vector<std::string> badgeSymbols(const std::set<LinkTransportKind>& transports);
QString badgeToolTip(const std::string& symbol);

// "DEVICES · N".
QString sidebarTitle(std::size_t deviceCount);

enum class RelayState { off, online, connecting };
RelayState relayState(bool enabled, bool online);
QString relayStateText(RelayState state);

// ---- Device page

enum class PageSection { pairingPrompt, unreachableNotice, functions };
PageSection pageSection(PairingStatus status, bool reachable);

enum class CellColor { accent, green };
struct StatsCell {
    QString label;
    QString value;
    double fraction = 0;
    CellColor color = CellColor::accent;
};
// CONNECTION, PLUGINS, FUNCTIONS. A device reached only through the relay reads "Relay".
std::vector<StatsCell> statsStrip(bool reachable, const std::set<LinkTransportKind>& transports, int pluginsOn,
                                  int pluginsTotal, int functions);

// The grid's columns for a content width: width / 240, at least 2.
int gridColumns(double contentWidth);

// The panel an action opens, if any.
std::optional<PanelKind> panelKind(const ServiceAction& action);
// Whether that panel is the open one for this device.
bool isPanelOpen(const ControlCenterViewModel& model, const std::string& deviceId, const ServiceAction& action);
// Pressing the action's button on the page of `deviceId`: runs it, toggles its panel, or both
// (control), then refreshes the model.
void handleAction(ControlCenterViewModel& model, const std::string& deviceId, const ServiceAction& action);

// "Unpair <name>?", the name made one plain line.
QString unpairTitle(const std::string& deviceName);

// ---- Display panel

struct DisplaySettings {
    std::string transport;
    std::string codec;
    int fps = 0;
    double scale = 2.0;
    bool retina = true;
    bool hdr = false;
    bool desktopMirror = false;
};
DisplaySettings readDisplaySettings(const UserDefaults& defaults);

// "Wi-Fi · H.264 · auto · standard".
QString displaySummary(const DisplaySettings& settings);
QString fpsExplanation(const DisplaySettings& settings);
QString transportHint(const DisplaySettings& settings);
QString codecHint(const DisplaySettings& settings);
QString hdrHint(const DisplaySettings& settings);
bool hdrSwitchEnabled(const DisplaySettings& settings);

// The start and stop actions a panel's footer offers, from the device's actions.
struct FooterActions {
    std::optional<ServiceAction> stop;
    std::optional<ServiceAction> start;
};
// Display actions: of "remotedisplay", titles without "access".
FooterActions displayFooterActions(const std::vector<ServiceAction>& actions);
// Viewing actions: of "remotedisplay", titles with "desktop access".
FooterActions remoteDesktopFooterActions(const std::vector<ServiceAction>& actions);

// Runs a footer's action (only for a paired device) and refreshes the model.
void runPanelAction(ControlCenterViewModel& model, const ServiceAction& action);

QString cursorHint(const std::string& cursorMode);

}  // namespace orbilane::control_center
