#include "UI/ControlCenter/ControlCenterPresenter.h"

#include "Core/Devices/Device.h"
#include "Services/RemoteDisplay/RemoteDisplayPreferences.h"
#include "UI/Views/PeerLine.h"

#include <QObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <map>

namespace orbilane::control_center {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

std::string actionSuffix(const ServiceAction& action) {
    return action.service ? idSuffix(action.service->id()) : std::string();
}

}  // namespace

std::string idSuffix(const std::string& serviceId) {
    const auto dot = serviceId.rfind('.');
    return dot == std::string::npos ? serviceId : serviceId.substr(dot + 1);
}

QString serviceDisplayName(const std::string& serviceId) {
    static const std::map<std::string, const char*> known = {
        {"clipboard", "Clipboard Sharing"},
        {"notifications", "Notifications"},
        {"sftp", "Browse Files"},
        {"share", "File & Link Sharing"},
        {"telephony", "Calls & SMS"},
        {"ping", "Ping"},
        {"battery", "Battery Status"},
        {"connectivity_report", "Signal & Connectivity"},
        {"findmyphone", "Find My Device"},
        {"remotekeyboard", "Remote Input"},
        {"runcommand", "Run Commands"},
        {"mactoremoteinput", "Control Device Input"},
        {"mpris", "Media Control"},
        {"remotedisplay", "Use as Display"},
    };
    const auto suffix = idSuffix(serviceId);
    if (auto it = known.find(suffix); it != known.end()) return QObject::tr(it->second);
    QString words = QString::fromStdString(suffix).replace(QLatin1Char('_'), QLatin1Char(' '));
    static const QRegularExpression camel(QStringLiteral("([a-z])([A-Z])"));
    words.replace(camel, QStringLiteral("\\1 \\2"));
    QStringList pieces = words.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (auto& piece : pieces) piece[0] = piece[0].toUpper();
    return pieces.join(QLatin1Char(' '));
}

std::string serviceSymbolName(const std::string& serviceId) {
    static const std::map<std::string, const char*> symbols = {
        {"clipboard", "doc.on.clipboard"},
        {"notifications", "bell"},
        {"sftp", "folder"},
        {"share", "paperplane"},
        {"telephony", "phone"},
        {"ping", "dot.radiowaves.left.and.right"},
        {"battery", "battery.100"},
        {"connectivity_report", "antenna.radiowaves.left.and.right"},
        {"findmyphone", "bell.and.waves.left.and.right"},
        {"remotekeyboard", "keyboard"},
        {"runcommand", "terminal"},
        {"mactoremoteinput", "cursorarrow.click"},
        {"mpris", "play.rectangle"},
        {"remotedisplay", "display"},
    };
    auto it = symbols.find(idSuffix(serviceId));
    return it == symbols.end() ? "puzzlepiece.extension" : it->second;
}

std::string actionSymbolName(const ServiceAction& action) {
    const auto title = lower(action.title);
    if (contains(title, "sms") || contains(title, "message")) return "message";
    if (contains(title, "browse")) return "folder";
    if (contains(title, "stop")) return "stop.circle";
    return serviceSymbolName(action.service ? action.service->id() : std::string());
}

std::string deviceTypeSymbolName(DeviceType type) {
    switch (type) {
        case DeviceType::Unknown: return "display";
        case DeviceType::Desktop: return "desktopcomputer";
        case DeviceType::Laptop: return "laptopcomputer";
        case DeviceType::Phone: return "iphone";
        case DeviceType::Tablet: return "ipad";
        case DeviceType::TV: return "tv";
    }
    return "display";
}

QString deviceTypeLabel(DeviceType type) {
    switch (type) {
        case DeviceType::Unknown: return QObject::tr("Device");
        case DeviceType::Desktop: return QObject::tr("Desktop");
        case DeviceType::Laptop: return QObject::tr("Laptop");
        case DeviceType::Phone: return QObject::tr("Phone");
        case DeviceType::Tablet: return QObject::tr("Tablet");
        case DeviceType::TV: return QObject::tr("TV");
    }
    return QObject::tr("Device");
}

Status deviceStatus(PairingStatus status, bool reachable) {
    switch (status) {
        case PairingStatus::Requested:
        case PairingStatus::RequestedByPeer: return {QObject::tr("pairing…"), reachable};
        case PairingStatus::Unpaired:
            return reachable ? Status{QObject::tr("available"), true} : Status{QObject::tr("not paired"), false};
        case PairingStatus::Paired:
            return reachable ? Status{QObject::tr("connected"), true} : Status{QObject::tr("not reachable"), false};
    }
    return {};
}

std::set<LinkTransportKind> shownTransports(const Device& device) {
    return device.isReachable() ? device.activeTransports() : std::set<LinkTransportKind>{};
}

std::vector<std::string> badgeSymbols(const std::set<LinkTransportKind>& transports) {
    std::vector<std::string> symbols;
    if (transports.count(LinkTransportKind::lan)) symbols.push_back("wifi");
    if (transports.count(LinkTransportKind::relay)) symbols.push_back("globe");
    if (transports.count(LinkTransportKind::bluetooth)) symbols.push_back("bluetooth");
    return symbols;
}

QString badgeToolTip(const std::string& symbol) {
    if (symbol == "wifi") return QObject::tr("Connected over the network");
    if (symbol == "globe") return QObject::tr("Connected through the internet relay");
    if (symbol == "bluetooth") return QObject::tr("Connected over Bluetooth LE");
    return {};
}

QString sidebarTitle(std::size_t deviceCount) {
    return QObject::tr("DEVICES") + QStringLiteral(" · %1").arg(static_cast<qulonglong>(deviceCount));
}

RelayState relayState(bool enabled, bool online) {
    if (!enabled) return RelayState::off;
    return online ? RelayState::online : RelayState::connecting;
}

QString relayStateText(RelayState state) {
    switch (state) {
        case RelayState::off: return QObject::tr("Off");
        case RelayState::online: return QObject::tr("Online");
        case RelayState::connecting: return QObject::tr("Connecting…");
    }
    return {};
}

PageSection pageSection(PairingStatus status, bool reachable) {
    if (status != PairingStatus::Paired) return PageSection::pairingPrompt;
    return reachable ? PageSection::functions : PageSection::unreachableNotice;
}

std::vector<StatsCell> statsStrip(bool reachable, const std::set<LinkTransportKind>& transports, int pluginsOn,
                                  int pluginsTotal, int functions) {
    QString connection = QObject::tr("Offline");
    if (transports.count(LinkTransportKind::lan)) {
        connection = QObject::tr("Wi-Fi");
    } else if (transports.count(LinkTransportKind::bluetooth)) {
        connection = QObject::tr("Bluetooth");
    } else if (transports.count(LinkTransportKind::relay)) {
        // Reached through the relay is not offline.
        connection = QObject::tr("Relay");
    }
    const double plugins = pluginsTotal > 0 ? static_cast<double>(pluginsOn) / pluginsTotal : 0.0;
    return {
        {QObject::tr("CONNECTION"), connection, reachable ? 1.0 : 0.0, CellColor::accent},
        {QObject::tr("PLUGINS"), QObject::tr("%1 of %2 on").arg(pluginsOn).arg(pluginsTotal), plugins,
         CellColor::accent},
        {QObject::tr("FUNCTIONS"), QObject::tr("%1 available").arg(functions), std::min(1.0, functions / 9.0),
         CellColor::green},
    };
}

int gridColumns(double contentWidth) { return std::max(2, static_cast<int>(contentWidth / 240.0)); }

std::optional<PanelKind> panelKind(const ServiceAction& action) {
    const auto suffix = actionSuffix(action);
    const auto title = lower(action.title);
    if (suffix == "remotedisplay") {
        if (contains(title, "device access")) return std::nullopt;
        if (contains(title, "desktop access")) return PanelKind::remoteDesktop;
        if (contains(title, "stop")) return std::nullopt;
        return PanelKind::display;
    }
    if (suffix == "share") return PanelKind::send;
    if (suffix == "mactoremoteinput") {
        if (contains(title, "stop")) return std::nullopt;
        return PanelKind::control;
    }
    return std::nullopt;
}

bool isPanelOpen(const ControlCenterViewModel& model, const std::string& deviceId, const ServiceAction& action) {
    const auto kind = panelKind(action);
    const auto& open = model.actionPanel();
    return kind && open && open->deviceId == deviceId && open->kind == *kind;
}

void handleAction(ControlCenterViewModel& model, const std::string& deviceId, const ServiceAction& action) {
    const auto kind = panelKind(action);
    if (!kind) {
        action.perform();
    } else if (*kind == PanelKind::control) {
        action.perform();
        model.setActionPanel(ControlCenterViewModel::ActionPanel{deviceId, PanelKind::control});
    } else if (isPanelOpen(model, deviceId, action)) {
        model.setActionPanel(std::nullopt);
    } else {
        model.setActionPanel(ControlCenterViewModel::ActionPanel{deviceId, *kind});
    }
    model.refresh();
}

QString unpairTitle(const std::string& deviceName) { return QObject::tr("Unpair %1?").arg(peerLine(deviceName)); }

// ---- Display panel

DisplaySettings readDisplaySettings(const UserDefaults& defaults) {
    DisplaySettings settings;
    settings.transport = remote_display::displayTransport(defaults);
    settings.codec = remote_display::displayCodec(defaults);
    settings.fps = remote_display::displayFps(defaults);
    settings.scale = remote_display::displayScale(defaults);
    settings.retina = remote_display::displayRetina(defaults);
    settings.hdr = remote_display::displayHdr(defaults);
    settings.desktopMirror = remote_display::displayDesktopMirror(defaults);
    return settings;
}

QString displaySummary(const DisplaySettings& s) {
    const QString transport = s.transport == "usb" ? QObject::tr("USB") : QObject::tr("Wi-Fi");
    const QString codec = s.codec == "hevc" ? QObject::tr("HEVC") : QObject::tr("H.264");
    const QString fps = s.fps != 0 ? QObject::tr("%1 fps").arg(s.fps) : QObject::tr("auto");
    const QString size = s.scale >= 3.0   ? QObject::tr("largest")
                         : s.scale >= 2.5 ? QObject::tr("larger")
                                          : QObject::tr("standard");
    return QStringList{transport, codec, fps, size}.join(QStringLiteral(" · "));
}

QString fpsExplanation(const DisplaySettings& s) {
    if (s.fps == 0) return QObject::tr("Auto matches the device's screen. The device's panel rate is always the ceiling.");
    if (s.transport == "wifi" && s.fps > 60) {
        return QObject::tr(
            "High rates need bandwidth: over Wi-Fi, above 60 may stutter under congestion — USB carries it comfortably.");
    }
    return QObject::tr(
        "Lower rates cut bandwidth and battery use; higher rates feel smoother. Capped at the device's panel rate.");
}

QString transportHint(const DisplaySettings& s) {
    if (s.transport == "usb") {
        return QObject::tr("Streams over the cable: lower latency and unaffected by Wi-Fi. Just plug the device in — "
                           "the display opens on it automatically.");
    }
    return QObject::tr("Streams over the local network.");
}

QString codecHint(const DisplaySettings& s) {
    if (s.codec == "h264") return QObject::tr("Usually the lower latency choice on phones and tablets.");
    return QObject::tr("Fewer megabits for the same picture, but often slower to decode.");
}

QString hdrHint(const DisplaySettings& s) {
    if (s.codec == "hevc") {
        return QObject::tr(
            "10-bit colour with the wider HDR range. Needs a device that can decode HEVC Main10; it stays SDR otherwise.");
    }
    return QObject::tr("Needs the HEVC codec — H.264 has no HDR here.");
}

bool hdrSwitchEnabled(const DisplaySettings& s) { return s.codec == "hevc"; }

namespace {

FooterActions footerActions(const std::vector<ServiceAction>& actions, bool (*keep)(const std::string& title)) {
    FooterActions result;
    for (const auto& action : actions) {
        if (actionSuffix(action) != "remotedisplay") continue;
        const auto title = lower(action.title);
        if (!keep(title)) continue;
        if (contains(title, "stop")) {
            if (!result.stop) result.stop = action;
        } else if (!result.start) {
            result.start = action;
        }
    }
    return result;
}

}  // namespace

FooterActions displayFooterActions(const std::vector<ServiceAction>& actions) {
    return footerActions(actions, [](const std::string& title) { return !contains(title, "access"); });
}

FooterActions remoteDesktopFooterActions(const std::vector<ServiceAction>& actions) {
    return footerActions(actions, [](const std::string& title) { return contains(title, "desktop access"); });
}

void runPanelAction(ControlCenterViewModel& model, const ServiceAction& action) {
    action.perform();
    model.refresh();
}

QString cursorHint(const std::string& cursorMode) {
    if (cursorMode == "client") {
        return QObject::tr("This computer draws the remote's cursor at your pointer — no video lag on movement. Best "
                           "for headless PCs; a PC with a monitor keeps its own cursor in the picture too.");
    }
    return QObject::tr("The cursor is part of the video — exact, but it moves with the stream's latency.");
}

}  // namespace orbilane::control_center
