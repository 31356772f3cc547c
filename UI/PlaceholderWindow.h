#pragma once
// Stands in for a window whose own work is still to come (the control center, the welcome
// window, the preferences, the about window): its title, a heading and a plain sentence saying
// it is not built yet. All text is plain, never markup.

#include <QString>
#include <QWidget>

class QLabel;

namespace orbilane {

class PlaceholderWindow final : public QWidget {
    Q_OBJECT

public:
    PlaceholderWindow(const QString& title, const QString& heading, const QString& sentence,
                      QWidget* parent = nullptr);

    // A further line under the sentence (for example the device chosen in the tray menu);
    // empty hides it.
    void setDetail(const QString& detail);
    QString sentence() const;
    QString detail() const;

private:
    QLabel* sentence_ = nullptr;
    QLabel* detail_ = nullptr;
};

}  // namespace orbilane
