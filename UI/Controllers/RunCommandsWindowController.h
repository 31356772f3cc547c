#pragma once
// The "Run Commands" window, where the user edits our own run-command list: one card per
// command (name, command line, edit and delete buttons), an inline form that adds a command or
// edits one in its place, a view for the empty list and a toolbar "Add". The list is read from
// and handed whole to the delegate: loaded when built and each time shown, stored after every
// save and deletion. Rebuilding the cards ends any editing. A save with a blank name or command
// keeps the form open and says so beside its buttons. The window opens centred on the screen
// with the pointer, later where it was left, always fully on its screen. Main thread.

#include "Core/Configuration/RunCommand.h"
#include "Services/RunCommand/RunCommandsWindowControllerDelegate.h"

#include <QObject>

#include <memory>
#include <optional>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace orbilane {

class RunCommandsWindowController final : public QObject {
    Q_OBJECT

public:
    static constexpr int windowWidth = 600;
    static constexpr int windowHeight = 400;

    // Builds the window and loads the list (empty until a delegate is set).
    explicit RunCommandsWindowController(QObject* parent = nullptr);
    ~RunCommandsWindowController() override;

    void setDelegate(std::weak_ptr<RunCommandsWindowControllerDelegate> delegate) { delegate_ = std::move(delegate); }
    // Reloads the list from the delegate, shows the window and brings it to the front.
    void showWindow();

    QMainWindow* window() const { return window_; }

    // ---- What the window shows, for tests and the test host

    const std::vector<RunCommand>& commands() const { return commands_; }
    std::optional<int> selectedCommandIndex() const { return selectedCommandIndex_; }
    bool isEditingNewCommand() const { return isEditingNewCommand_; }
    bool isEmptyStateShown() const;
    // The cards in the list from the top, the form counted as one; -1 while the form is not there.
    int listViewCount() const;
    int formPosition() const;
    QAction* addAction() const { return addAction_; }
    QLineEdit* nameField() const { return nameField_; }
    QLineEdit* commandField() const { return commandField_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    // The card at a list position, and its buttons; null when there is none.
    QWidget* rowAt(int position) const;
    QToolButton* editButton(int position) const;
    QToolButton* deleteButton(int position) const;
    // Whether the form says that a field is blank.
    bool isInvalidNoteShown() const;

    // ---- The user's steps (the buttons' actions)

    void addCommand();
    void editCommand(int index);
    void removeCommand(int index);
    void saveCommand();
    void cancelEditing();

private:
    void setupToolbar();
    void setupUI();
    QWidget* createFormContainer();
    QWidget* createEmptyStateView();
    QWidget* createCommandItemView(const RunCommand& command, int index);
    void loadCommands();
    void updateUI();
    void takeFormOut();
    void placeForm(int position);
    void showList(bool showList);
    void clearEditingState();
    void finishPlacingForm();
    bool isFormFilled() const;

    std::weak_ptr<RunCommandsWindowControllerDelegate> delegate_;
    std::vector<RunCommand> commands_;
    std::optional<int> selectedCommandIndex_;
    bool isEditingNewCommand_ = false;

    QMainWindow* window_ = nullptr;  // ours
    QAction* addAction_ = nullptr;
    QScrollArea* scrollView_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QWidget* emptyStateView_ = nullptr;
    QWidget* formContainer_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QLineEdit* commandField_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QLabel* invalidNote_ = nullptr;
    bool placed_ = false;  // shown once, so placed by the user from then on
};

}  // namespace orbilane
