#pragma once
// A top-level window of Orbilane Files: a title, a content widget, File ▸ Close (Ctrl+W) and
// Help ▸ About, and a frame remembered under its name in the program's settings: the window
// opens centred, then takes the frame last saved under that name, kept on screen.

#include "Platform/UserDefaults.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

namespace orbilane {

class BrowserContent;

class BrowserWindow : public QMainWindow {
    Q_OBJECT

public:
    // The settings key of a frame name.
    static std::string frameKey(const std::string& frameName);
    // A name for a settings key: every byte but ASCII letters and digits as "%XX".
    static std::string percentEncodedName(const std::string& name);

    BrowserWindow(const QString& title, QSize contentSize, std::shared_ptr<UserDefaults> defaults,
                  std::string frameName, QWidget* parent = nullptr);
    ~BrowserWindow() override;

    // The window owns the content; it is told before the window closes.
    void setContent(std::unique_ptr<BrowserContent> content);
    BrowserContent* content() const { return content_.get(); }

    // Centres the window, then applies the saved frame.
    void placeWindow();
    void saveFrame();

    std::function<void()> onAbout;
    // After the window closed (the content was told first).
    std::function<void(BrowserWindow*)> onClosed;

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string frameName_;
    std::unique_ptr<BrowserContent> content_;
    bool placed_ = false;
};

}  // namespace orbilane
