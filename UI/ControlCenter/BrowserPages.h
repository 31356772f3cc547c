#pragma once
// The detail column's browser pages: the page shown while a device's files are being connected
// to, and the page that hosts the browser once they are. Both lead back to the device page.

#include <QWidget>

#include <functional>

namespace orbilane::control_center {

// Back, the device's name, then an indeterminate bar and "Connecting to <name>…" in the middle.
QWidget* browserConnectingPane(const QString& deviceName, std::function<void()> onBack, QWidget* parent = nullptr);
// The browser, or without one a back button alone.
QWidget* inlineBrowserPane(QWidget* browser, std::function<void()> onBack, QWidget* parent = nullptr);

}  // namespace orbilane::control_center
