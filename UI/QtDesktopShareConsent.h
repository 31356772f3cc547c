#pragma once
// The question a device's request to see this desktop raises: a window per device with
// "Allow" and "Deny", open without blocking anything. Closing the window counts as "Deny".

#include "Services/RemoteDisplay/DesktopShareConsent.h"

#include <QPointer>

#include <map>

class QMessageBox;

namespace orbilane {

class QtDesktopShareConsent final : public DesktopShareConsent {
public:
    ~QtDesktopShareConsent() override;
    void ask(const std::string& deviceId, const std::string& deviceName, std::function<void(Answer)> answered) override;
    void withdraw(const std::string& deviceId) override;

    // The open window for a device, for tests.
    QMessageBox* window(const std::string& deviceId) const;

    static QString title();
    static QString text(const std::string& deviceName);

private:
    std::map<std::string, QPointer<QMessageBox>> windows_;
};

}  // namespace orbilane
