#pragma once
// The test host's run-command commands: the editor window with the run-command service as its
// delegate (until the preferences window opens it), and a device's command menu model, printed
// and chosen from through the same QMenu adapter the device menu uses. tests/tools/README.md.

#include "EventLines.h"
#include "Orbilane/App.h"
#include "Services/RunCommand/RunCommandService.h"
#include "UI/Controllers/RunCommandsWindowController.h"
#include "UI/RunCommandQMenu.h"

#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

class RunCommandHostCommands {
public:
    explicit RunCommandHostCommands(App& app) : app_(app) {}

    bool handles(const std::string& verb) const { return verb == "run-commands" || verb == "command-menu"; }

    // "run-commands [add JSON]", "command-menu ID [choose N]".
    void command(const std::vector<std::string>& args, const std::string& line) {
        auto service = app_.serviceManager()->service<RunCommandService>();
        if (!service) return fail(args[0], "the run-command service is not registered");
        if (args[0] == "run-commands") return editor(service, args, line);
        if (args.size() < 2) return fail(args[0], "expected a device id");
        menu(service, args);
    }

private:
    void editor(const std::shared_ptr<RunCommandService>& service, const std::vector<std::string>& args,
                const std::string& line) {
        if (!editor_) {
            editor_ = std::make_unique<RunCommandsWindowController>();
            editor_->setDelegate(service);
        }
        if (args.size() == 1) {
            editor_->showWindow();
            return printEditor();
        }
        if (args[1] != "add") return fail("run-commands", "expected: run-commands [add JSON]");
        auto fields = parseJson(line.substr(line.find("add") + 3));
        if (!fields || !fields->is_object() || !fields->value("name", Json()).is_string() ||
            !fields->value("command", Json()).is_string()) {
            return fail("run-commands", R"(expected: run-commands add {"name": ..., "command": ...})");
        }
        if (!editor_->window()->isVisible()) editor_->showWindow();
        // As the user does it: Add, type both fields, Save.
        editor_->addAction()->trigger();
        editor_->nameField()->setText(QString::fromStdString((*fields)["name"].get<std::string>()));
        editor_->commandField()->setText(QString::fromStdString((*fields)["command"].get<std::string>()));
        editor_->saveButton()->click();
        printEditor();
    }

    void printEditor() {
        Json commands = Json::array();
        for (const auto& command : editor_->commands()) {
            commands.push_back({{"uuid", command.uuid}, {"name", command.name}, {"command", command.command}});
        }
        emitEvent("runCommandsWindow", {{"visible", editor_->window()->isVisible()},
                                        {"title", editor_->window()->windowTitle().toStdString()},
                                        {"emptyState", editor_->isEmptyStateShown()},
                                        {"invalid", editor_->isInvalidNoteShown()},
                                        {"commands", commands}});
    }

    void menu(const std::shared_ptr<RunCommandService>& service, const std::vector<std::string>& args) {
        const std::string& deviceId = args[1];
        const RunCommandMenu model = service->createRunCommandMenu(deviceId);
        if (args.size() == 2) {
            Json items = Json::array();
            for (const auto& item : model.items) {
                items.push_back({{"title", item.title}, {"enabled", item.enabled}, {"key", item.key}});
            }
            emitEvent("commandMenu", {{"deviceId", deviceId}, {"title", model.title}, {"items", items}});
            return;
        }
        int index = -1;
        if (args.size() < 4 || args[2] != "choose" ||
            std::from_chars(args[3].data(), args[3].data() + args[3].size(), index).ec != std::errc() || index < 0 ||
            index >= static_cast<int>(model.items.size())) {
            return fail("command-menu", "expected: command-menu ID [choose N], N an item of the menu");
        }
        std::unique_ptr<QMenu> shown(makeRunCommandQMenu(model, [service](const RunCommandMenuItem& item) {
            service->runCommandMenuItemClicked(item);
        }));
        QAction* action = shown->actions().at(index);
        action->trigger();
        const auto& item = model.items[static_cast<std::size_t>(index)];
        emitEvent("chosen", {{"deviceId", deviceId}, {"title", item.title}, {"key", item.key},
                             {"enabled", action->isEnabled()}});
    }

    static void fail(const std::string& verb, const std::string& message) {
        emitEvent("error", {{"command", verb}, {"message", message}});
    }

    App& app_;
    std::unique_ptr<RunCommandsWindowController> editor_;
};

}  // namespace orbilane::testing
