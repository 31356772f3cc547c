#include "WindowCommands.h"

#include "EventLines.h"
#include "Orbilane/App.h"
#include "UI/Controllers/DeviceListController.h"
#include "UI/Controllers/DevicePreferencesViewController.h"
#include "UI/Controllers/PairingWindowController.h"
#include "UI/Views/DeviceInfoView.h"
#include "UI/Views/DeviceRowView.h"
#include "UI/Views/DevicesListView.h"
#include "UI/Views/ElidedLabel.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

namespace orbilane::testing {

namespace {

void fail(const std::string& message) { emitEvent("error", {{"command", "ui"}, {"message", message}}); }

DeviceListController* listOf(App& app, const std::string& window) {
    if (window == "welcome" && app.welcomeWindow()) return app.welcomeWindow()->deviceListController();
    if (window == "preferences" && app.preferencesWindow()) {
        return app.preferencesWindow()->devicePage()->deviceListController();
    }
    return nullptr;
}

DeviceRowView* rowOf(DeviceListController& list, const std::string& deviceId) {
    for (auto* row : list.listView()->rows()) {
        if (row->device()->id() == deviceId) return row;
    }
    return nullptr;
}

}  // namespace

void runWindowCommand(App& app, const std::vector<std::string>& args) {
    const std::string sub = args.size() > 1 ? args[1] : "";
    if (sub == "welcome-page") {
        if (!app.welcomeWindow() || args.size() < 3) return fail("no welcome window or no page");
        app.welcomeWindow()->setSelectedTabViewItemIndex(std::stoi(args[2]));
        emitEvent("welcomePage", {{"index", app.welcomeWindow()->selectedTabViewItemIndex()},
                                  {"title", app.welcomeWindow()->windowTitle().toStdString()}});
        return;
    }
    if (args.size() < 3) return fail("expected ui rows|press|info WINDOW [ID]");
    auto* list = listOf(app, args[2]);
    if (!list) return fail("no device list in " + args[2]);
    if (sub == "rows") {
        Json rows = Json::array();
        for (auto* row : list->listView()->rows()) {
            rows.push_back({{"deviceId", row->device()->id()},
                            {"name", row->nameLabel()->text().toStdString()},
                            {"button", row->pairButton()->text().toStdString()},
                            {"enabled", row->pairButton()->isEnabled()},
                            {"status", row->statusWords().join(QLatin1Char(' ')).toStdString()}});
        }
        emitEvent("rows", {{"window", args[2]}, {"rows", rows}});
        return;
    }
    if (args.size() < 4) return fail("expected a device id");
    auto* row = rowOf(*list, args[3]);
    if (!row) return fail("no row for " + args[3]);
    if (sub == "press") {
        const auto title = row->pairButton()->text().toStdString();
        row->pairButton()->click();
        const auto state = PairingWindowController::state(args[3]);
        emitEvent("pressed", {{"deviceId", args[3]},
                              {"button", title},
                              {"pairingWindow", state ? Json(toString(*state)) : Json(nullptr)}});
        return;
    }
    if (sub == "info") {
        list->viewModel()->setShowingDeviceInfo(IdentifiableDevice{row->device()});
        QCoreApplication::processEvents();
        auto* sheet = list->listView()->infoSheet();
        if (!sheet) return fail("no information sheet");
        const auto value = [sheet](const char* label) {
            auto* field = sheet->valueLabel(QString::fromLatin1(label));
            return field ? field->text().toStdString() : std::string();
        };
        emitEvent("info", {{"deviceId", value("Device ID")},
                           {"remote", value("Remote - SHA256")},
                           {"local", value("Local - SHA256")},
                           {"protocolVersion", value("Protocol Version")}});
        sheet->close();
        return;
    }
    fail("unknown ui command " + sub);
}

}  // namespace orbilane::testing
