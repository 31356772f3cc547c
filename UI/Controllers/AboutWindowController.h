#pragma once
// The about window: the program's name, version, rights line and icon, with buttons that open
// the licence and the acknowledgements installed with the program. At most one exists; a
// second request brings it to the front, and after it closed a new one is built.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace orbilane {

// What the window shows; the program's own comes from the build.
struct AboutInfo {
    std::optional<QString> displayName;
    std::optional<QString> bundleName;
    std::optional<QString> shortVersion;
    std::optional<QString> buildVersion;
    std::optional<QString> copyright;
    QString iconPath;
    QString documentsDirectory;  // where License.html and Acknowledgements.html are

    static AboutInfo program();
    // "Version 2.1 (45)", "Version 2.1", or empty without a short version.
    QString versionText() const;
    QString nameText() const;
};

class AboutWindowController : public QWidget {
    Q_OBJECT

public:
    using DismissHandler = std::function<void(AboutWindowController*)>;
    using DocumentOpener = std::function<void(const QString& path)>;

    static void showAboutWindow(const AboutInfo& info = AboutInfo::program());
    // The open about window, or null.
    static AboutWindowController* controller();
    // Where the documents are opened: the desktop's viewer, or a test's recorder.
    static DocumentOpener& documentOpener();

    explicit AboutWindowController(AboutInfo info, QWidget* parent = nullptr);
    ~AboutWindowController() override;

    DismissHandler dismissHandler;

    QLabel* nameLabel() const { return name_; }
    QLabel* versionLabel() const { return version_; }
    QLabel* copyrightLabel() const { return copyright_; }
    QPushButton* licenseButton() const { return license_; }
    QPushButton* acknowledgementsButton() const { return acknowledgements_; }
    std::optional<QString> licensePath() const;
    std::optional<QString> acknowledgmentsPath() const;
    void showLicenceAgreement();
    void showAcknowledgments();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::optional<QString> document(const QString& name) const;

    AboutInfo info_;
    QLabel* name_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* copyright_ = nullptr;
    QLabel* icon_ = nullptr;
    QPushButton* license_ = nullptr;
    QPushButton* acknowledgements_ = nullptr;
};

}  // namespace orbilane
