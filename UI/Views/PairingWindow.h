#pragma once
// The top-level window around a pairing view: a small, fixed-size dialog that stays above other
// windows and has no title-bar buttons; the view's own buttons answer and close it.

#include "Core/Devices/PairingWindowPresenter.h"

#include <QSize>
#include <QWidget>

#include <functional>
#include <string>

namespace orbilane {

class PairingView;
class PairingViewModel;

class PairingWindow : public QWidget {
    Q_OBJECT

public:
    explicit PairingWindow(PairingViewModel* viewModel, QWidget* parent = nullptr);

    // 340 × 480 while a request is pending, 300 × 380 for a result.
    static QSize sizeFor(PairingState state);

    PairingView* view() const { return view_; }

    // Called each time the window closes, whoever closed it (the program or the desktop).
    void setCloseHandler(std::function<void()> handler) { onClose_ = std::move(handler); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showTitle(const std::string& deviceName);

    PairingView* view_;
    std::function<void()> onClose_;
};

}  // namespace orbilane
