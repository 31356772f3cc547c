#pragma once
// The device information sheet: the type, name and reachability of a device, its id and
// protocol version, and the SHA-256 fingerprints of its certificate and of this host's, for
// the user to compare with what the device shows. It reads the device once, when built, and
// changes nothing. Fingerprints are monospaced and selectable.

#include "Core/Devices/Device.h"

#include <QDialog>
#include <QString>

#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace orbilane {

// 32 upper-case hexadecimal pairs joined by spaces; none without a certificate.
std::optional<QString> remoteFingerprint(const Device& device);
std::optional<QString> localFingerprint(const Device& device);

class DeviceInfoView : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 500;

    explicit DeviceInfoView(std::shared_ptr<Device> device, QWidget* parent = nullptr);

    const std::shared_ptr<Device>& device() const { return device_; }
    // The value shown under a row's label ("Device ID", "Remote - SHA256", ...); null without the row.
    QLabel* valueLabel(const QString& rowLabel) const;

private:
    QWidget* header();
    void addInfoRow(QVBoxLayout* section, const QString& label, const QString& value, bool monospaced);

    std::shared_ptr<Device> device_;
};

}  // namespace orbilane
