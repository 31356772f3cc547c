#pragma once
// The button Return presses in a window: its shown, enabled default push button. Dialogs find
// it themselves; plain windows and the Ctrl+Return rule ask here.

class QPushButton;
class QWidget;

namespace orbilane {

QPushButton* defaultButtonOf(QWidget* window);

}  // namespace orbilane
