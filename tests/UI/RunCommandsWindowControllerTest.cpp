// The run-command editor offscreen, driven through its buttons and fields as a user would:
// adding, editing in place, cancelling, moving the form, the blank-input note, deleting down to
// the empty state, what the delegate is handed, and where the window opens.

#include "UI/Controllers/RunCommandsWindowController.h"

#include "UI/Views/ElidedLabel.h"
#include "UiTestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QGuiApplication>
#include <QScreen>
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

TEST_F(RunCommandsWindowControllerTest, ABlankNameOrCommandIsSaidInTheFormWithoutAnAlert) {
    open({lock});
    controller->addAction()->trigger();
    struct Case {
        QString name, command;
        const char* focused;  // the blank field that gets the focus
    };
    const Case cases[] = {{"   ", "echo hi", "nameField"}, {"Greet", "\t\n ", "commandField"}, {"", "", "nameField"}};
    type("", "");
    EXPECT_FALSE(controller->isInvalidNoteShown()) << "blank fields alone say nothing";
    for (const auto& c : cases) {
        type(c.name, c.command);
        // Return in a field and Save both keep the form open with the note, and open no window.
        QTest::keyClick(controller->commandField(), Qt::Key_Return);
        EXPECT_TRUE(controller->isInvalidNoteShown());
        controller->saveButton()->click();
        EXPECT_TRUE(controller->isInvalidNoteShown());
        EXPECT_EQ(QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "",
                  std::string(c.focused));
        EXPECT_FALSE(QApplication::activeModalWidget());
        EXPECT_TRUE(delegate->saves.empty());
        EXPECT_EQ(shown(), (std::vector<std::string>{"Lock", "[form]"})) << "the form stays open";
    }
    // Filling both fields takes the note away; a new form starts without it.
    type("Greet", "echo hi");
    EXPECT_FALSE(controller->isInvalidNoteShown());
    type("", "echo hi");
    controller->saveCommand();
    controller->cancelButton()->click();
    controller->addAction()->trigger();
    EXPECT_FALSE(controller->isInvalidNoteShown());
}

TEST_F(RunCommandsWindowControllerTest, TheWindowOpensCentredAndComesBackFullyOnItsScreen) {
    open({});
    QMainWindow* window = controller->window();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Give or take the frame, which the window gets once shown.
    EXPECT_LE((window->frameGeometry().center() - area.center()).manhattanLength(), 4);
    for (const QPoint& away : {QPoint(area.right() - 100, area.bottom() - 50), QPoint(area.left() - 300, 40),
                               QPoint(area.left() + 10, area.top() + 20)}) {
        window->hide();
        window->move(away);
        controller->showWindow();
        testing::processQtEvents();
        EXPECT_TRUE(area.contains(window->frameGeometry())) << away.x() << "," << away.y();
    }
    EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(area.left() + 10, area.top() + 20)) << "kept where it fits";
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
    controller->saveCommand();  // blank: the note, nothing else
    EXPECT_TRUE(controller->isInvalidNoteShown());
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
