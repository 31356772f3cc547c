// The run-command editor offscreen, driven through its buttons and fields as a user would:
// adding, editing in place, cancelling, moving the form, the blank-input alert, deleting down to
// the empty state, and what the delegate is handed.

#include "UI/Controllers/RunCommandsWindowController.h"

#include "UI/Views/ElidedLabel.h"
#include "UiTestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

class RecordingDelegate final : public RunCommandsWindowControllerDelegate {
public:
    std::optional<std::vector<RunCommand>> getLocalCommands() override {
        ++loads;
        return stored;
    }
    void saveLocalCommands(const std::vector<RunCommand>& commands) override {
        stored = commands;
        saves.push_back(commands);
    }
    std::optional<std::vector<RunCommand>> stored = std::vector<RunCommand>{};
    std::vector<std::vector<RunCommand>> saves;
    int loads = 0;
};

class RunCommandsWindowControllerTest : public ::testing::Test {
protected:
    void open(std::vector<RunCommand> commands) {
        delegate->stored = std::move(commands);
        controller = std::make_unique<RunCommandsWindowController>();
        controller->setDelegate(delegate);
        controller->showWindow();
        testing::processQtEvents();
    }
    void TearDown() override {
        controller.reset();
        testing::processQtEvents();
    }

    // What the list shows from the top: a card's name, or "[form]".
    std::vector<std::string> shown() {
        testing::processQtEvents();
        std::vector<std::string> views;
        for (int position = 0; position < controller->listViewCount(); ++position) {
            if (position == controller->formPosition()) {
                views.push_back("[form]");
                continue;
            }
            auto* row = controller->rowAt(position);
            EXPECT_TRUE(row);
            if (!row) continue;
            auto* name = row->findChild<ElidedLabel*>("commandName");
            views.push_back(name ? name->text().toStdString() : "?");
        }
        return views;
    }
    void type(const QString& name, const QString& command) {
        controller->nameField()->setText(name);
        controller->commandField()->setText(command);
    }
    void clickEdit(int position) {
        ASSERT_TRUE(controller->editButton(position));
        controller->editButton(position)->click();
    }
    void clickDelete(int position) {
        ASSERT_TRUE(controller->deleteButton(position));
        controller->deleteButton(position)->click();
    }

    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<RunCommandsWindowController> controller;
};

const RunCommand lock{"A1", "Lock", "loginctl lock-session"};
const RunCommand mute{"A2", "Mute", "pactl set-sink-mute @DEFAULT_SINK@ toggle"};

TEST_F(RunCommandsWindowControllerTest, OpensAtItsSizeWithTheStoredListOrTheEmptyState) {
    open({});
    EXPECT_EQ(controller->window()->windowTitle(), "Run Commands");
    EXPECT_EQ(controller->window()->size(), QSize(600, 400));
    EXPECT_EQ(controller->addAction()->text(), "Add");
    EXPECT_EQ(controller->addAction()->toolTip(), "Add a new command");
    EXPECT_TRUE(controller->isEmptyStateShown());
    EXPECT_TRUE(shown().empty());

    open({lock, mute});
    EXPECT_FALSE(controller->isEmptyStateShown());
    EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "Mute"}));
    EXPECT_EQ(controller->editButton(0)->toolTip(), "Edit command");
    EXPECT_EQ(controller->deleteButton(1)->toolTip(), "Delete command");
    EXPECT_EQ(controller->nameField()->placeholderText(), "Enter command name");
    EXPECT_EQ(controller->commandField()->placeholderText(), "Enter shell command");

    // Showing again reloads from the delegate.
    delegate->stored = std::vector<RunCommand>{mute};
    controller->showWindow();
    EXPECT_EQ(shown(), std::vector<std::string>{"Mute"});
}

TEST_F(RunCommandsWindowControllerTest, AddingAppendsANewCommandWithAnUpperCaseUuidAndKeepsTypedSpaces) {
    open({lock});
    controller->addAction()->trigger();
    EXPECT_TRUE(controller->isEditingNewCommand());
    EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "[form]"}));
    EXPECT_TRUE(controller->nameField()->text().isEmpty());
    type("Greet", " echo hi ");
    QTest::keyClick(controller->commandField(), Qt::Key_Return);  // Return saves
    ASSERT_EQ(delegate->saves.size(), 1u);
    const auto& saved = delegate->saves.back();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], lock);
    EXPECT_EQ(saved[1].name, "Greet");
    EXPECT_EQ(saved[1].command, " echo hi ") << "spaces typed around a line that is not blank stay";
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(QString::fromStdString(saved[1].uuid))
                    .hasMatch())
        << saved[1].uuid;
    EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "Greet"}));
    EXPECT_FALSE(controller->isEditingNewCommand());

    // Cancel on a new command's form leaves the list as it was.
    controller->addAction()->trigger();
    type("Never", "true");
    controller->cancelButton()->click();
    EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "Greet"}));
    EXPECT_EQ(delegate->saves.size(), 1u);
}

TEST_F(RunCommandsWindowControllerTest, EditingReplacesTheCommandInItsPlaceAndCancelPutsTheCardBack) {
    open({lock, mute});
    clickEdit(0);
    EXPECT_EQ(controller->selectedCommandIndex(), 0);
    EXPECT_EQ(shown(), (std::vector<std::string>{"[form]", "Mute"}));
    EXPECT_EQ(controller->nameField()->text(), "Lock");
    EXPECT_EQ(controller->commandField()->text(), "loginctl lock-session");
    controller->cancelButton()->click();
    EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "Mute"}));
    EXPECT_TRUE(delegate->saves.empty());

    clickEdit(1);
    type("Mute all", "pactl set-sink-mute 0 1");
    controller->saveButton()->click();
    ASSERT_EQ(delegate->saves.size(), 1u);
    EXPECT_EQ(delegate->saves.back(),
              (std::vector<RunCommand>{lock, {"A2", "Mute all", "pactl set-sink-mute 0 1"}}));
    EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "Mute all"}));
}

TEST_F(RunCommandsWindowControllerTest, TheFormMovesBetweenAddingAndEditingWithoutLosingOrDoublingCards) {
    open({lock, mute});
    // Add while editing: the edited card comes back and an empty form stands at the end.
    clickEdit(0);
    controller->addAction()->trigger();
    EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "Mute", "[form]"}));
    EXPECT_TRUE(controller->isEditingNewCommand());
    EXPECT_TRUE(controller->nameField()->text().isEmpty());

    // Edit while adding: the form takes that card's place with its texts; nothing is appended.
    type("Half typed", "");
    clickEdit(1);
    EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "[form]"}));
    EXPECT_FALSE(controller->isEditingNewCommand());
    EXPECT_EQ(controller->selectedCommandIndex(), 1);
    EXPECT_EQ(controller->nameField()->text(), "Mute");

    // Editing another card first puts this one back.
    clickEdit(0);
    EXPECT_EQ(shown(), (std::vector<std::string>{"[form]", "Mute"}));
    controller->saveButton()->click();
    EXPECT_EQ(delegate->saves.back(), (std::vector<RunCommand>{lock, mute}));
    EXPECT_EQ(controller->commands().size(), 2u);
}

TEST_F(RunCommandsWindowControllerTest, ABlankNameOrCommandGivesTheAlertAndChangesNothing) {
    open({lock});
    controller->addAction()->trigger();
    for (const auto& [name, command] : std::vector<std::pair<QString, QString>>{
             {"   ", "echo hi"}, {"Greet", "\t\n "}, {"", ""}}) {
        type(name, command);
        controller->saveButton()->click();
        ASSERT_TRUE(controller->alert());
        EXPECT_EQ(controller->alert()->text(), "Invalid Input");
        EXPECT_EQ(controller->alert()->informativeText(), "Command name and command cannot be empty.");
        EXPECT_EQ(controller->alert()->icon(), QMessageBox::Warning);
        EXPECT_EQ(controller->alert()->windowModality(), Qt::WindowModal);
        ASSERT_EQ(controller->alert()->buttons().size(), 1);
        EXPECT_EQ(controller->alert()->buttons()[0]->text().remove('&'), "OK");
        controller->alert()->buttons()[0]->click();
        testing::processQtEvents();
        EXPECT_FALSE(controller->alert());
        EXPECT_TRUE(delegate->saves.empty());
        EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "[form]"})) << "the form stays open";
    }
}

TEST_F(RunCommandsWindowControllerTest, DeletingRebuildsTheCardsAndEndsEditing) {
    open({lock, mute});
    // A deletion while a card is edited: the rebuild takes the form away, and with it the
    // editing, so Cancel cannot bring a card back twice nor an old index name another command.
    clickEdit(1);
    controller->removeCommand(0);
    EXPECT_FALSE(controller->selectedCommandIndex());
    EXPECT_FALSE(controller->isEditingNewCommand());
    EXPECT_EQ(shown(), std::vector<std::string>{"Mute"});
    controller->cancelEditing();
    EXPECT_EQ(shown(), std::vector<std::string>{"Mute"});
    controller->addAction()->trigger();
    EXPECT_EQ(shown(), (std::vector<std::string>{"Mute", "[form]"}));
    controller->saveCommand();  // blank: the alert, nothing else
    ASSERT_TRUE(controller->alert());
    controller->alert()->close();
    controller->cancelButton()->click();
    EXPECT_EQ(delegate->saves.back(), std::vector<RunCommand>{mute});

    // The same after showing the window again while a form is open.
    clickEdit(0);
    controller->showWindow();
    EXPECT_FALSE(controller->selectedCommandIndex());
    controller->cancelEditing();
    EXPECT_EQ(shown(), std::vector<std::string>{"Mute"});

    // Deleting the last command shows the empty state and hands over an empty list.
    clickDelete(0);
    EXPECT_EQ(delegate->saves.back(), std::vector<RunCommand>{});
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(controller->isEmptyStateShown());
    // Out-of-range indices are ignored.
    const auto saves = delegate->saves.size();
    controller->removeCommand(0);
    controller->editCommand(-1);
    controller->editCommand(3);
    EXPECT_EQ(delegate->saves.size(), saves);
    EXPECT_FALSE(controller->selectedCommandIndex());
}

TEST_F(RunCommandsWindowControllerTest, WithoutADelegateTheListIsTheWindowsOwn) {
    controller = std::make_unique<RunCommandsWindowController>();
    controller->showWindow();
    EXPECT_TRUE(controller->isEmptyStateShown());
    controller->addAction()->trigger();
    type("Solo", "true");
    controller->saveButton()->click();
    EXPECT_EQ(shown(), std::vector<std::string>{"Solo"});
}

}  // namespace
}  // namespace orbilane
