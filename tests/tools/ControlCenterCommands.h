#pragma once
// The test host's control-center commands: select a device in the sidebar, press a function,
// flip a switch, type the relay server, and print what the window shows. Each acts through the
// window's own widgets, as a click or a keystroke would, lets the window redraw, and ends with
// a `controlCenter` line. tests/tools/README.md.

#include "EventLines.h"
#include "Orbilane/App.h"
#include "UI/Browser/AndroidBrowserView.h"
#include "UI/ControlCenter/ActionPanels.h"
#include "UI/ControlCenter/ActivityPanel.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlCenterPresenter.h"
#include "UI/ControlCenter/ControlPanel.h"
#include "UI/ControlCenter/SendPanel.h"
#include "UI/ControlCenter/ControlCenterWindowController.h"
#include "UI/ControlCenter/DeviceDetailView.h"
#include "UI/Views/ElidedLabel.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

#include <string>
#include <vector>

namespace orbilane::testing {

class ControlCenterCommands {
public:
    explicit ControlCenterCommands(App& app) : app_(app) {}

    bool handles(const std::string& verb) const { return verb == "cc"; }

    // "cc model | select ID | press TITLE | switch NAME on|off | relay-server TEXT | tab actions|plugins
    // | browser | browser-open NAME | browser-save NAME | browser-drop PATH | drop FILE.. | browse | close
    // | click NAME" (a button of the open panel by its object name: "start", "stop", ...) | choose TITLE"
    // (an item of the command menu that "Run Command" showed).
    void command(const std::vector<std::string>& args, const std::string& line) {
        auto& window = app_.controlCenterWindowController();
        settle();
        const std::string what = args.size() > 1 ? args[1] : "model";
        if (what == "select" && args.size() > 2) {
            if (!select(window, args[2])) return fail("no sidebar row for " + args[2]);
        } else if (what == "press" && args.size() > 2) {
            if (!press(window, rest(line, 2))) return fail("no function " + rest(line, 2));
        } else if (what == "switch" && args.size() > 3) {
            if (!flip(window, args[2], args[3] == "on")) return fail("no switch " + args[2]);
        } else if (what == "relay-server") {
            if (!typeServer(window, args.size() > 2 ? rest(line, 2) : std::string())) return fail("no server field");
        } else if (what == "tab" && args.size() > 2) {
            if (!clickTab(window, args[2])) return fail("no tab " + args[2]);
        } else if (what == "browser-open" || what == "browser-save" || what == "browser-drop") {
            if (const auto problem = browserCommand(window, what, rest(line, 2)); !problem.empty()) return fail(problem);
            // As the command left it: a short transfer may be over after a redraw.
            return emitEvent("controlCenter", describe(window));
        } else if (what == "drop") {
            if (!drop(window, {args.begin() + 2, args.end()})) return fail("no send panel");
        } else if (what == "browse") {
            if (!clickInPanel(window, "browseFiles")) return fail("no send panel");
        } else if (what == "close") {
            if (!clickInPanel(window, "panelClose")) return fail("no panel to close");
        } else if (what == "click" && args.size() > 2) {
            if (!clickInPanel(window, args[2].c_str())) return fail("no button " + args[2] + " in the panel");
        } else if (what == "choose" && args.size() > 2) {
            if (const auto problem = chooseCommand(window, rest(line, 2)); !problem.empty()) return fail(problem);
        } else if (what != "model" && what != "browser") {
            return fail("unknown control center command");
        }
        settle();
        emitEvent("controlCenter", describe(window));
    }

private:
    static void fail(const std::string& message) { emitEvent("error", {{"command", "cc"}, {"message", message}}); }

    // The line after its first `words` words.
    static std::string rest(const std::string& line, int words) {
        std::size_t at = 0;
        for (int i = 0; i < words; ++i) {
            at = line.find_first_not_of(' ', at);
            at = line.find(' ', at);
            if (at == std::string::npos) return {};
        }
        return line.substr(line.find_first_not_of(' ', at));
    }

    // What clicks queued, and the redraws they cause.
    static void settle() {
        for (int i = 0; i < 6; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    // A left click at `at` in the widget: press and release.
    static void click(QWidget* widget, const QPointF& at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &press);
        QCoreApplication::sendEvent(widget, &release);
    }

    static bool select(ControlCenterWindowController& window, const std::string& deviceId) {
        for (auto* row : window.view().sidebar()->findChildren<QWidget*>(QStringLiteral("deviceRow"))) {
            if (row->property("deviceId").toString().toStdString() != deviceId) continue;
            click(row, QPointF(row->width() / 2.0, row->height() / 2.0));
            return true;
        }
        return false;
    }

    static AndroidBrowserView* browserView(ControlCenterWindowController& window) {
        return window.view().findChild<AndroidBrowserView*>();
    }

    // Acts on the browser page as the user does: a double click on an item, its menu's "Save to
    // Downloads", or a local file dropped on the items. An error text, or empty.
    static std::string browserCommand(ControlCenterWindowController& window, const std::string& what,
                                      const std::string& argument) {
        auto* view = browserView(window);
        if (!view) return "no browser page";
        if (what == "browser-drop") {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(QString::fromStdString(argument))});
            auto* viewport = view->itemsView()->viewport();
            const QPoint at(viewport->width() / 2, viewport->height() / 2);
            QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(viewport, &enter);
            if (!enter.isAccepted()) return "drop refused";
            QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(viewport, &drop);
            return drop.isAccepted() ? std::string() : "drop refused";
        }
        std::shared_ptr<FileItem> item;
        for (const auto& entry : view->model().shownEntries()) {
            if (entry->name() == argument) item = entry;
        }
        if (!item) return "no item " + argument;
        if (what == "browser-open") {
            auto* list = view->itemsView();
            for (int row = 0; row < list->model()->rowCount(); ++row) {
                const auto index = list->model()->index(row, 0);
                if (index.data().toString().toStdString() != argument) continue;
                const QPointF at = list->visualRect(index).center();
                QMouseEvent click(QEvent::MouseButtonDblClick, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                                  Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(list->viewport(), &click);
                return {};
            }
            return "no cell for " + argument;
        }
        std::unique_ptr<QMenu> menu(view->entryMenu(item));
        for (auto* action : menu->actions()) {
            if (action->text().startsWith(QStringLiteral("Save to Downloads"))) {
                action->trigger();
                return {};
            }
        }
        return "no Save to Downloads for " + argument;
    }

    static Json describeBrowser(AndroidBrowserView& view) {
        static const char* states[] = {"loading", "message", "empty", "grid", "list"};
        Json items = Json::array();
        auto* list = view.itemsView();
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            items.push_back(list->model()->index(row, 0).data().toString().toStdString());
        }
        Json crumbs = Json::array();
        for (auto* crumb : view.pathBar()->findChildren<QAbstractButton*>(QStringLiteral("crumb"))) {
            crumbs.push_back(crumb->text().toStdString());
        }
        const auto& transfer = view.model().transfer();
        return {{"state", states[static_cast<int>(view.contentState())]},
                {"title", labelText(&view, "browserTitle")},
                {"crumbs", crumbs},
                {"items", items},
                {"message", view.messageLabel()->text().toStdString()},
                {"transfer", view.transferBar()->isVisible() && transfer ? Json(transfer->label) : Json()},
                {"back", view.backButton() != nullptr}};
    }

    static bool clickTab(ControlCenterWindowController& window, const std::string& id) {
        auto* tab = window.view().devicePage()->findChild<QAbstractButton*>(QStringLiteral("tab-") + QString::fromStdString(id));
        if (!tab) return false;
        tab->click();
        settle();
        return true;
    }

    static bool press(ControlCenterWindowController& window, const std::string& title) {
        clickTab(window, "actions");
        for (auto* button : window.view().devicePage()->findChildren<control_center::FunctionButton*>()) {
            if (button->title().toStdString() == title) {
                button->click();
                return true;
            }
        }
        return false;
    }

    // Clicks the item TITLE of the shown command menu, as the mouse does. An error text, or empty.
    static std::string chooseCommand(ControlCenterWindowController& window, const std::string& title) {
        auto* menu = window.view().devicePage()->commandMenu();
        if (!menu) return "no command menu";
        for (auto* action : menu->actions()) {
            if (action->text().toStdString() != title) continue;
            click(menu, QRectF(menu->actionGeometry(action)).center());
            return {};
        }
        return "no item " + title + " in the command menu";
    }

    // The shown command menu: its title, its items, and the function button it hangs from (its
    // left edge on the button, its top at the button's bottom, or its bottom at the button's
    // top when there is no room below), or null.
    static Json describeCommandMenu(DeviceDetailView& page) {
        auto* menu = page.commandMenu();
        if (!menu) return Json();
        Json items = Json::array();
        for (auto* action : menu->actions()) {
            items.push_back({{"title", action->text().toStdString()}, {"enabled", action->isEnabled()}});
        }
        Json shownAt;
        const QRect shown = menu->geometry();
        for (auto* button : page.findChildren<control_center::FunctionButton*>()) {
            const QRect tile(button->mapToGlobal(QPoint(0, 0)), button->size());
            const bool onTile = shown.left() >= tile.left() && shown.left() <= tile.right();
            if (onTile && (shown.top() == tile.bottom() + 1 || shown.bottom() + 1 == tile.top())) {
                shownAt = button->title().toStdString();
            }
        }
        return {{"title", menu->title().toStdString()}, {"items", items}, {"shownAt", shownAt}};
    }

    // NAME: a service's id or its last part, or "relay" (the relay's Enabled switch).
    static bool flip(ControlCenterWindowController& window, const std::string& name, bool on) {
        clickTab(window, "plugins");
        auto* page = window.view().devicePage();
        QAbstractButton* toggle = nullptr;
        if (name == "relay") {
            if (auto* section = page->findChild<QWidget*>(QStringLiteral("relaySection"))) {
                toggle = section->findChild<QAbstractButton*>(QStringLiteral("switch"));
            }
        } else {
            for (auto* row : page->findChildren<QWidget*>(QStringLiteral("pluginRow"))) {
                const auto id = row->property("serviceId").toString().toStdString();
                if (id == name || control_center::idSuffix(id) == name) {
                    toggle = row->findChild<QAbstractButton*>(QStringLiteral("pluginSwitch"));
                }
            }
        }
        if (!toggle) return false;
        if (toggle->isChecked() != on) toggle->click();
        return true;
    }

    // Drags the files onto the send panel's drop area and lets go, as a file manager's drag does.
    static bool drop(ControlCenterWindowController& window, const std::vector<std::string>& paths) {
        auto* area = window.view().rightColumn()->findChild<control_center::DropArea*>();
        if (!area) return false;
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
        data.setUrls(urls);
        const QPointF at = QRectF(area->rect()).center();
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &enter);
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &dropped);
        return true;
    }

    static bool clickInPanel(ControlCenterWindowController& window, const char* name) {
        auto* button = window.view().rightColumn()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (!button) return false;
        button->click();
        return true;
    }

    // The right-hand column's panel or list as shown.
    static Json rightColumn(ControlCenterWindowController& window) {
        auto* column = window.view().rightColumn();
        if (auto* send = column->findChild<control_center::SendPanelView*>()) {
            const QRect area(send->dropArea()->mapToGlobal(QPoint(0, 0)), send->dropArea()->size());
            return {{"kind", "send"},
                    {"title", labelText(send, "panelTitle")},
                    {"subtitle", labelText(send, "panelSubtitle")},
                    {"hint", labelText(send, "dropHint")},
                    {"dropArea", {area.x(), area.y(), area.width(), area.height()}}};
        }
        if (auto* control = column->findChild<control_center::ControlPanelView*>()) {
            Json caps = Json::array();
            for (auto* cap : control->findChildren<control_center::KeyCap*>()) caps.push_back(cap->label().toStdString());
            return {{"kind", "control"},
                    {"title", labelText(control, "panelTitle")},
                    {"status", control->statusText().toStdString()},
                    {"capturing", control->showsCapturing()},
                    {"keyCaps", caps}};
        }
        if (auto* display = column->findChild<control_center::DisplayPanelView*>()) {
            const char* footer = display->findChild<QAbstractButton*>(QStringLiteral("stop"))    ? "stop"
                                 : display->findChild<QAbstractButton*>(QStringLiteral("start")) ? "start"
                                                                                                  : "unavailable";
            return {{"kind", "display"}, {"footer", footer}};
        }
        if (auto* activity = column->findChild<control_center::ActivityPanelView*>()) {
            Json rows = Json::array();
            for (auto* row : activity->findChildren<QWidget*>(QStringLiteral("activityRow"))) {
                auto* text = row->findChild<control_center::WrappedText*>(QStringLiteral("activityText"));
                rows.push_back({{"text", text ? text->text().toStdString() : std::string()},
                                {"time", labelText(row, "activityTime")}});
            }
            return {{"kind", "activity"}, {"rows", rows}};
        }
        return Json::object();
    }

    static bool typeServer(ControlCenterWindowController& window, const std::string& text) {
        clickTab(window, "plugins");
        auto* field = window.view().devicePage()->findChild<QLineEdit*>(QStringLiteral("relayServer"));
        if (!field) return false;
        field->setText(QString::fromStdString(text));
        emit field->textEdited(field->text());
        return true;
    }

    static std::string labelText(QWidget* parent, const char* name) {
        if (!parent) return {};
        if (auto* label = parent->findChild<QLabel*>(QString::fromLatin1(name))) return label->text().toStdString();
        if (auto* elided = parent->findChild<ElidedLabel*>(QString::fromLatin1(name))) {
            return elided->text().toStdString();
        }
        return {};
    }

    static Json badges(QWidget* parent) {
        Json names = Json::array();
        if (auto* holder = parent->findChild<QWidget*>(QStringLiteral("transportBadges"))) {
            for (auto* icon : holder->findChildren<QLabel*>()) names.push_back(icon->objectName().toStdString());
        }
        return names;
    }

    Json describe(ControlCenterWindowController& window) {
        auto& view = window.view();
        auto& model = window.viewModel();
        view.relayRow()->update();
        Json devices = Json::array();
        for (auto* row : view.sidebar()->findChildren<QWidget*>(QStringLiteral("deviceRow"))) {
            if (row->isHidden()) continue;
            devices.push_back({{"deviceId", row->property("deviceId").toString().toStdString()},
                               {"name", labelText(row, "deviceName")},
                               {"status", labelText(row, "deviceStatus")},
                               {"badges", badges(row)}});
        }
        Json result = {{"visible", window.isVisible()},
                       {"title", labelText(view.sidebar(), "sidebarTitle")},
                       {"devices", devices},
                       {"selectedDeviceId", model.selectedDeviceId() ? Json(*model.selectedDeviceId()) : Json()},
                       {"detail", view.detailContent().toStdString()},
                       {"right", view.rightContent().toStdString()},
                       {"relay", view.relayRow()->stateText().toStdString()},
                       {"column", rightColumn(window)}};
        if (const auto& panel = model.actionPanel()) {
            static const char* kinds[] = {"display", "send", "control", "remoteDesktop"};
            result["actionPanel"] = {{"deviceId", panel->deviceId}, {"kind", kinds[static_cast<int>(panel->kind)]}};
        }
        if (auto* browser = browserView(window); browser && view.detailContent() == "browser") {
            result["browser"] = describeBrowser(*browser);
        }
        auto* page = view.devicePage();
        if (view.detailContent() == "device") {
            result["tab"] = page->tab().toStdString();
            Json stats = Json::array();
            for (auto* cell : page->findChildren<QWidget*>(QStringLiteral("statsCell"))) {
                stats.push_back({{"label", cell->property("label").toString().toStdString()},
                                 {"value", cell->property("value").toString().toStdString()}});
            }
            result["stats"] = stats;
            Json functions = Json::array();
            for (auto* button : page->findChildren<control_center::FunctionButton*>()) {
                functions.push_back({{"title", button->title().toStdString()}, {"active", button->isActive()}});
            }
            result["functions"] = functions;
            result["commandMenu"] = describeCommandMenu(*page);
            Json plugins = Json::array();
            if (auto device = model.selectedDevice()) {
                for (const auto& plugin : model.plugins(*device)) {
                    plugins.push_back({{"serviceId", plugin.service->id()},
                                       {"name", control_center::serviceDisplayName(plugin.service->id()).toStdString()},
                                       {"enabled", plugin.enabled}});
                }
            }
            result["plugins"] = plugins;
        }
        return result;
    }

    App& app_;
};

}  // namespace orbilane::testing
