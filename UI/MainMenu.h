#pragma once
// The main menu's commands as keyboard shortcuts in every window of the program (there is no
// application menu bar on this platform): Ctrl+, settings, Ctrl+Q quit, Ctrl+0 control center,
// Ctrl+M minimize; about, check for updates, zoom and bring all to front without a key. The
// editing shortcuts (Ctrl+X, C, V, Z, Shift+Z, A) are the text widgets' own. Ctrl+Return that
// no shortcut of the active window takes presses its default button, also from a multi-line
// field. Installed once; every top-level window the program shows from then on gets the
// commands.

#include <QObject>

#include <vector>

class QAction;
class QKeyEvent;
class QWidget;

namespace orbilane {

class MainMenu final : public QObject {
    Q_OBJECT

public:
    explicit MainMenu(QObject* parent = nullptr);
    ~MainMenu() override;

    // Windows shown from now on get the commands; so do those open now.
    void install();
    // Gives one window the commands (once).
    void attach(QWidget* window);

    const std::vector<QAction*>& actions() const { return actions_; }

signals:
    void aboutRequested();
    void updatesRequested();
    void preferencesRequested();
    void quitRequested();
    void controlCenterRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* add(const QString& title, const QKeySequence& key);
    static bool pressDefaultButton(QWidget* target, const QKeyEvent& key);

    std::vector<QAction*> actions_;
};

}  // namespace orbilane
