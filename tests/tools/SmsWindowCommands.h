#pragma once
// The test host's commands for the SMS compose window ("Send SMS" opens it through
// `action ID org.zentrovia.services.telephony 0`): fill it as the user would, press Send, and
// print what it shows, alert included. tests/tools/README.md lists them.

#include "EventLines.h"
#include "UI/Controllers/SendMessageWindowController.h"
#include "UI/Views/TokenField.h"

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <sstream>
#include <string>
#include <vector>

namespace orbilane::testing {

inline SendMessageWindowController* smsWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<SendMessageWindowController*>(widget)) return window;
    }
    return nullptr;
}

inline void printSmsWindow(SendMessageWindowController* window) {
    if (!window) {
        emitEvent("smsWindow", {{"exists", false}, {"visible", false}});
        return;
    }
    QMessageBox* alert = window->currentAlert();
    emitEvent("smsWindow", {{"exists", true},
                            {"visible", window->isVisible()},
                            {"recipients", window->phoneNumbers()},
                            {"body", window->messageBody()},
                            {"sendEnabled", window->sendButton()->isEnabled()},
                            {"alert", alert && alert->isVisible() ? Json(alert->text().toStdString()) : Json()}});
}

// `sms-window`, `sms-fill NUMBER[,NUMBER…] TEXT…`, `sms-send`; false for other verbs.
inline bool smsWindowCommand(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb != "sms-window" && verb != "sms-fill" && verb != "sms-send") return false;
    auto* window = smsWindow();
    if (verb == "sms-window") {
        printSmsWindow(window);
        return true;
    }
    if (!window) {
        emitEvent("error", {{"command", verb}, {"message", "no SMS window"}});
        return true;
    }
    if (verb == "sms-fill") {
        std::string numbers;
        in >> numbers;
        std::string text;
        std::getline(in >> std::ws, text);
        std::vector<RecipientToken> tokens;
        std::istringstream list(numbers);
        for (std::string number; std::getline(list, number, ',');) {
            if (!number.empty()) tokens.push_back(window->model().tokenForEditing(number));
        }
        window->model().tokens = std::move(tokens);
        window->toInput()->refresh();
        window->bodyInput()->setPlainText(QString::fromStdString(text));
    } else {
        window->sendButton()->click();
    }
    printSmsWindow(window);
    return true;
}

}  // namespace orbilane::testing
