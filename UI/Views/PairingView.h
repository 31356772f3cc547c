#pragma once
// The content of a pairing window: who is pairing and in which direction, the verification
// code to compare, protocol-version warnings, the result, and the buttons that answer. It holds
// no pairing logic: every button calls one of the view model's callbacks. Its own behaviour is
// closing the window 2 s after success. Main thread only.

#include "Core/Devices/PairingWindowPresenter.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>

class QLabel;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

namespace orbilane {

class ElidedLabel;
class PairingViewModel;
class ScheduledCall;
class TintedBox;

class PairingView : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds autoCloseDelay{2};
    // The host's own protocol version; peers above or below it get a warning.
    static constexpr std::uint64_t hostProtocolVersion = 8;

    explicit PairingView(PairingViewModel* viewModel, QWidget* parent = nullptr);
    ~PairingView() override;

    PairingViewModel* viewModel() const;

    // "Waiting for <name>", "<name> wants to pair", or the name alone.
    static QString titleText(PairingState state, const QString& deviceName);

    // Answers Return (the default action) and Escape (the cancel action) for its window;
    // true when the key meant something in the current state.
    bool handleKey(int key);
    // True between a change to success and the automatic close.
    bool hasPendingAutoClose() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    // Brings every part in line with the view model.
    void refresh();
    void refreshStatusIcon();
    void handleStateChange(PairingState state);
    void cancelAutoClose();
    QPushButton* defaultButton() const;
    QPushButton* cancelButton() const;

    QPointer<PairingViewModel> viewModel_;
    std::shared_ptr<ScheduledCall> autoCloseTask_;

    QLabel* statusIcon_ = nullptr;
    QLabel* deviceSymbol_ = nullptr;
    ElidedLabel* title_ = nullptr;
    QWidget* codeContent_ = nullptr;
    TintedBox* codeBox_ = nullptr;
    QLabel* code_ = nullptr;
    TintedBox* manualBox_ = nullptr;
    QWidget* olderWarning_ = nullptr;
    QWidget* newerWarning_ = nullptr;
    QWidget* successContent_ = nullptr;
    QWidget* errorContent_ = nullptr;
    QLabel* errorText_ = nullptr;
    QPushButton* acceptButton_ = nullptr;
    QPushButton* declineButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* doneButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QSpacerItem* gapAboveButtons_ = nullptr;
    QSpacerItem* gapBelowButtons_ = nullptr;
    QList<QWidget*> secondaryLabels_;
};

}  // namespace orbilane
