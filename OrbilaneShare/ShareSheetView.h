#pragma once
// The share sheet: a header with the program's icon and title, one bubble per device in a grid
// of four columns (or a short text when there is none), and one button, "Cancel" until a device
// was picked and "Done" after. It is its own small dialog window, 410 wide.

#include "OrbilaneShare/DeviceBubble.h"
#include "OrbilaneShare/ShareViewModel.h"
#include "Platform/MainQueue.h"

#include <QWidget>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;

namespace orbilane {

class ShareSheetView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int columns = 4;

    struct Callbacks {
        std::function<void(std::ptrdiff_t)> onDeviceSelected;
        // The button, its key, or closing the window.
        std::function<void()> onDismiss;
    };

    // `viewModel` outlives the view; the entries are read for "name" and "type" only.
    ShareSheetView(const std::vector<std::map<std::string, std::string>>& deviceEntries, ShareViewModel& viewModel,
                   std::shared_ptr<MainQueue> queue, Callbacks callbacks, QWidget* parent = nullptr);

    // Centred on the screen, raised and given the focus.
    void present();

    std::size_t bubbleCount() const { return bubbles_.size(); }
    DeviceBubble* bubble(std::size_t index) const { return index < bubbles_.size() ? bubbles_[index] : nullptr; }
    QPushButton* button() const { return button_; }
    // The empty-list text; null when devices are listed.
    QLabel* emptyText() const { return emptyText_; }
    QScrollArea* scrollArea() const { return scrollArea_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    void dismiss();

    ShareViewModel& viewModel_;
    Callbacks callbacks_;
    std::vector<DeviceBubble*> bubbles_;
    QPushButton* button_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QScrollArea* scrollArea_ = nullptr;
};

}  // namespace orbilane
