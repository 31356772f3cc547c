#include "UI/MainMenu.h"

#include "UI/Views/DefaultButton.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QWidget>

namespace orbilane {

namespace {

constexpr const char* attachedProperty = "orbilaneMainMenu";

bool isProgramWindow(const QWidget* widget) {
    if (!widget || !widget->isWindow()) return false;
    const auto type = widget->windowType();
    return type == Qt::Window || type == Qt::Dialog;
}

// The window a window command acts on.
QWidget* activeWindow() { return QApplication::activeWindow(); }

}  // namespace

MainMenu::MainMenu(QObject* parent) : QObject(parent) {
    connect(add(tr("About Orbilane"), {}), &QAction::triggered, this, &MainMenu::aboutRequested);
    connect(add(tr("Check for Updates…"), {}), &QAction::triggered, this, &MainMenu::updatesRequested);
    connect(add(tr("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma)), &QAction::triggered, this,
            &MainMenu::preferencesRequested);
    connect(add(tr("Quit Orbilane"), QKeySequence(Qt::CTRL | Qt::Key_Q)), &QAction::triggered, this,
            &MainMenu::quitRequested);
    connect(add(tr("Control Center"), QKeySequence(Qt::CTRL | Qt::Key_0)), &QAction::triggered, this,
            &MainMenu::controlCenterRequested);
    connect(add(tr("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M)), &QAction::triggered, this, [] {
        if (auto* window = activeWindow()) window->showMinimized();
    });
    connect(add(tr("Zoom"), {}), &QAction::triggered, this, [] {
        auto* window = activeWindow();
        if (!window) return;
        if (window->isMaximized()) {
            window->showNormal();
        } else {
            window->showMaximized();
        }
    });
    connect(add(tr("Bring All to Front"), {}), &QAction::triggered, this, [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (isProgramWindow(window) && window->isVisible()) window->raise();
        }
    });
}

MainMenu::~MainMenu() {
    if (qApp) qApp->removeEventFilter(this);
}

QAction* MainMenu::add(const QString& title, const QKeySequence& key) {
    auto* action = new QAction(title, this);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    actions_.push_back(action);
    return action;
}

void MainMenu::install() {
    qApp->installEventFilter(this);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) attach(window);
    }
}

void MainMenu::attach(QWidget* window) {
    if (!isProgramWindow(window) || window->property(attachedProperty).toBool()) return;
    window->setProperty(attachedProperty, true);
    for (QAction* action : actions_) window->addAction(action);
}

bool MainMenu::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched->isWidgetType()) attach(static_cast<QWidget*>(watched));
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        pressDefaultButton(static_cast<QWidget*>(watched), *static_cast<QKeyEvent*>(event))) {
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool MainMenu::pressDefaultButton(QWidget* target, const QKeyEvent& key) {
    // Ctrl+Return that no shortcut of the window took presses the window's default button
    // before the focused widget sees it, so it acts from a field where Return makes a new line.
    if (key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) return false;
    if (!(key.modifiers() & Qt::ControlModifier)) return false;
    QWidget* window = target->window();
    if (!isProgramWindow(window) || !window->isActiveWindow()) return false;
    QPushButton* button = defaultButtonOf(window);
    if (!button) return false;
    button->click();
    return true;
}

}  // namespace orbilane
