// The browser view offscreen over a model on a file system that finishes on command: what it
// shows for each state of the model, and what its controls, menus, sheets, drags and drops
// ask of the model.

#include "UI/Browser/AndroidBrowserView.h"
#include "UI/Browser/FilePromiseMimeData.h"
#include "UI/QtAlertPresenter.h"
#include "UI/Views/ElidedLabel.h"

#include "ManualMainQueue.h"
#include "RecordingUrlOpener.h"
#include "ScriptedFileSystem.h"
#include "UiTestSupport.h"

#include <QAbstractItemModel>
#include <QCursor>
#include <QDialog>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using testing::ManualMainQueue;
using testing::ScriptedFileSystem;

Url phoneUrl(const std::string& path) { return *Url::parse("sftp://kai@10.0.0.2:1739" + path); }

std::shared_ptr<FileItem> entry(const std::string& name, bool isDirectory = false, std::int64_t size = 0) {
    int flags = FileItemFlags::isReadable | FileItemFlags::isWritable;
    if (isDirectory) flags |= FileItemFlags::isDirectory;
    return std::make_shared<FileItem>(phoneUrl("/storage/").appendingPathComponent(name, isDirectory), name, "", flags,
                                      size, std::nullopt);
}

std::vector<std::string> menuTexts(QMenu* menu) {
    std::vector<std::string> texts;
    for (auto* action : menu->actions()) texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return texts;
}

QAction* menuAction(QMenu* menu, const QString& text) {
    for (auto* action : menu->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

class AndroidBrowserViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = (std::filesystem::temp_directory_path() / "browser-view-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        scratch = dir;
        fileSystem = std::make_shared<ScriptedFileSystem>(phoneUrl("/storage/"), "Pixel <b>7</b>");
        AndroidBrowserModel::Environment environment;
        environment.mainQueue = queue;
        environment.opener = opener;
        environment.downloadsFolder = [this] { return scratch; };
        environment.temporaryFolder = [this] { return Url::fromFilePath(scratch, true); };
        model = std::make_shared<AndroidBrowserModel>(fileSystem, std::make_shared<UserDefaults>(), environment);
    }
    void TearDown() override {
        view.reset();
        model.reset();
        fileSystem.reset();
        queue->runPending();
        testing::processQtEvents();
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }

    AndroidBrowserView& make(std::function<void()> onBack = {}) {
        view = std::make_unique<AndroidBrowserView>(model, std::move(onBack));
        view->resize(800, 500);
        return *view;
    }
    void answer(AndroidBrowserModel::Items items) {
        fileSystem->answerLoad(fileSystem->loads.size() - 1, std::move(items));
        queue->runPending();
    }
    AndroidBrowserView& showing(AndroidBrowserModel::Items items) {
        make();
        answer(std::move(items));
        return *view;
    }
    std::shared_ptr<FileItem> shown(const std::string& name) const {
        for (const auto& item : model->entries()) {
            if (item->name() == name) return item;
        }
        return nullptr;
    }
    QPoint centreOf(const std::string& name) const {
        auto* list = view->itemsView();
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const auto index = list->model()->index(row, 0);
            if (index.data().toString().toStdString() == name) return list->visualRect(index).center();
        }
        return {};
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    testing::ScopedMainQueue scopedQueue{queue};
    std::shared_ptr<testing::RecordingUrlOpener> opener = std::make_shared<testing::RecordingUrlOpener>();
    std::filesystem::path scratch;
    std::shared_ptr<ScriptedFileSystem> fileSystem;
    std::shared_ptr<AndroidBrowserModel> model;
    std::unique_ptr<AndroidBrowserView> view;
};

TEST_F(AndroidBrowserViewTest, TheContentFollowsTheFirstStateThatHolds) {
    using State = AndroidBrowserView::ContentState;
    auto& v = make();
    EXPECT_EQ(v.contentState(), State::loading);
    // Loading wins over a message.
    model->setStatusMessage("<b>boom</b>");
    EXPECT_EQ(v.contentState(), State::loading);
    // A message wins over an empty folder.
    answer({});
    EXPECT_EQ(v.contentState(), State::message);
    EXPECT_EQ(v.messageLabel()->text(), "<b>boom</b>");
    EXPECT_EQ(v.messageLabel()->textFormat(), Qt::PlainText);
    model->openDirectory(phoneUrl("/storage/"));
    answer({});
    EXPECT_EQ(v.contentState(), State::empty);
    model->openDirectory(phoneUrl("/storage/"));
    answer({entry("a.txt")});
    EXPECT_EQ(v.contentState(), State::grid);
    model->setViewModeRaw("list");
    EXPECT_EQ(v.contentState(), State::list);
    model->setViewModeRaw("tiles");
    EXPECT_EQ(v.contentState(), State::grid);
    // Everything hidden by the search reads as empty.
    model->setSearchQuery("zzz");
    EXPECT_EQ(v.contentState(), State::empty);
}

// What the phone or its server said reaches the alerts and the browser's message as one plain
// line: no escape sequence, no line of its own.
TEST_F(AndroidBrowserViewTest, APhonesTextShowsAsOnePlainLineInAlertsAndTheMessage) {
    struct Case {
        const char* name;
        std::string text;
        QString shown;
    };
    const Case cases[] = {
        {"escape sequence and newline", "SFTP \x1b[31mdisabled\nOK", "SFTP  [31mdisabled OK"},
        {"carriage return, tab, bell", "a\rb\tc\ad", "a b c d"},
        {"C1 control, line and paragraph separators", "x\u0085y\u2028z\u2029w", "x y z w"},
        {"markup stays text", "<b>bold</b> & more", "<b>bold</b> & more"},
    };
    auto& v = make();
    answer({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The alert that `show` opened.
        auto shownAlert = [](const std::string& message, const std::string& informativeText) {
            const auto before = QApplication::topLevelWidgets();
            QtAlertPresenter().show(message, informativeText);
            for (auto* widget : QApplication::topLevelWidgets()) {
                if (before.contains(widget)) continue;
                if (auto* box = qobject_cast<QMessageBox*>(widget)) return std::unique_ptr<QMessageBox>(box);
            }
            return std::unique_ptr<QMessageBox>();
        };
        auto reason = shownAlert("Browse failed", c.text);
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->informativeText(), c.shown);
        EXPECT_EQ(reason->textFormat(), Qt::PlainText);
        auto title = shownAlert(c.text, "");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), c.shown);

        model->setStatusMessage(c.text);
        EXPECT_EQ(v.messageLabel()->text(), c.shown);
    }
}

TEST_F(AndroidBrowserViewTest, ABackButtonLeadsOnlyWhenTheHostGivesOne) {
    EXPECT_EQ(make().backButton(), nullptr);
    int backs = 0;
    auto& v = make([&] { ++backs; });
    ASSERT_NE(v.backButton(), nullptr);
    EXPECT_EQ(v.backButton()->toolTip(), "Back to the device");
    v.backButton()->click();
    EXPECT_EQ(backs, 1);
    // The title is the file system's name, as it stands.
    auto* title = v.findChild<ElidedLabel*>(QStringLiteral("browserTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Pixel <b>7</b>");
}

TEST_F(AndroidBrowserViewTest, TheSelectionCountShowsFromTwoItems) {
    auto& v = showing({entry("a"), entry("b"), entry("c")});
    model->select(*shown("a"));
    EXPECT_TRUE(v.selectionCountLabel()->isHidden());
    model->select(*shown("b"), true);
    EXPECT_FALSE(v.selectionCountLabel()->isHidden());
    EXPECT_EQ(v.selectionCountLabel()->text(), "2 selected");
}

TEST_F(AndroidBrowserViewTest, PasteCarriesTheClipboardsCount) {
    auto& v = showing({entry("a"), entry("b"), entry("c")});
    emit v.moreMenu()->aboutToShow();
    EXPECT_EQ(v.pasteAction()->text(), "Paste");
    EXPECT_FALSE(v.pasteAction()->isEnabled());
    model->copyToClipboard(model->entries(), false);
    emit v.moreMenu()->aboutToShow();
    EXPECT_EQ(v.pasteAction()->text(), "Paste (3)");
    EXPECT_TRUE(v.pasteAction()->isEnabled());
    v.pasteAction()->trigger();
    EXPECT_EQ(fileSystem->calls.size(), 3u);
}

TEST_F(AndroidBrowserViewTest, TheMoreMenuWritesTheModelsPreferences) {
    auto& v = showing({entry("a")});
    emit v.moreMenu()->aboutToShow();
    EXPECT_EQ(menuTexts(v.moreMenu()), (std::vector<std::string>{"Paste", "New folder", "-", "Display as", "Sort by",
                                                                 "Descending", "Show hidden files", "-", "Refresh"}));
    auto* display = v.moreMenu()->findChild<QMenu*>(QStringLiteral("displayAs"));
    auto* sort = v.moreMenu()->findChild<QMenu*>(QStringLiteral("sortBy"));
    menuAction(display, "List")->trigger();
    menuAction(sort, "Size")->trigger();
    menuAction(v.moreMenu(), "Descending")->trigger();
    menuAction(v.moreMenu(), "Show hidden files")->trigger();
    EXPECT_EQ(model->viewModeRaw(), "list");
    EXPECT_EQ(model->sortKeyRaw(), "size");
    EXPECT_TRUE(model->sortDescending());
    EXPECT_TRUE(model->showHidden());
    emit v.moreMenu()->aboutToShow();
    EXPECT_TRUE(menuAction(display, "List")->isChecked());
    EXPECT_FALSE(menuAction(display, "Icons")->isChecked());
    const auto loads = fileSystem->loads.size();
    menuAction(v.moreMenu(), "Refresh")->trigger();
    EXPECT_EQ(fileSystem->loads.size(), loads + 1);
    menuAction(v.moreMenu(), "New folder")->trigger();
    ASSERT_NE(v.openSheet(), nullptr);
    EXPECT_EQ(v.openSheet()->findChild<QLineEdit*>(QStringLiteral("nameField"))->text(), "");
}

// The ⋯ button's menu takes the pointer while it is open: once it closes with the pointer
// elsewhere, the button is no longer drawn as under the pointer; with the pointer on it, it is.
TEST_F(AndroidBrowserViewTest, TheMoreButtonLetsGoOfItsHoverWhenItsMenuCloses) {
    auto& v = showing({entry("a")});
    v.show();
    testing::processQtEvents();
    auto* button = v.moreButton();
    for (const bool pointerOnButton : {false, true}) {
        button->setAttribute(Qt::WA_UnderMouse, true);
        QCursor::setPos(pointerOnButton ? button->mapToGlobal(button->rect().center())
                                        : v.mapToGlobal(QPoint(10, v.height() - 10)));
        emit v.moreMenu()->aboutToShow();
        emit v.moreMenu()->aboutToHide();
        testing::processQtEvents();
        EXPECT_EQ(button->underMouse(), pointerOnButton) << pointerOnButton;
    }
}

TEST_F(AndroidBrowserViewTest, HidingTheSearchEmptiesTheQuery) {
    auto& v = showing({entry("photo.jpg"), entry("notes.txt")});
    EXPECT_TRUE(v.searchField()->isHidden());
    v.searchButton()->click();
    EXPECT_FALSE(v.searchField()->isHidden());
    QTest::keyClicks(v.searchField(), "jpg");
    EXPECT_EQ(model->searchQuery(), "jpg");
    EXPECT_EQ(v.itemsView()->model()->rowCount(), 1);
    v.searchButton()->click();
    EXPECT_TRUE(v.searchField()->isHidden());
    EXPECT_EQ(model->searchQuery(), "");
    EXPECT_EQ(v.itemsView()->model()->rowCount(), 2);
    v.searchButton()->click();
    EXPECT_EQ(v.searchField()->text(), "");
}

TEST_F(AndroidBrowserViewTest, TheTransferBarShowsProgressAndCancels) {
    auto& v = showing({entry("big.mp4", false, 2'000'000)});
    EXPECT_TRUE(v.transferBar()->isHidden());
    model->saveToDownloads(*shown("big.mp4"));
    EXPECT_FALSE(v.transferBar()->isHidden());
    EXPECT_EQ(v.transferLabel()->text(), "Downloading \u201Cbig.mp4\u201D\u2026");
    // Nothing known yet: a busy indicator and no byte counts.
    EXPECT_EQ(v.transferProgress()->maximum(), 0);
    EXPECT_TRUE(v.transferBytes()->isHidden());
    model->setTransfer(AndroidBrowserModel::TransferStatus{"x", 500'000, 2'000'000});
    EXPECT_GT(v.transferProgress()->maximum(), 0);
    EXPECT_EQ(v.transferProgress()->value() * 4, v.transferProgress()->maximum());
    EXPECT_EQ(v.transferBytes()->text(), "500.0 kB of 2.0 MB");
    // More than the total: a full bar naming the raw total.
    model->setTransfer(AndroidBrowserModel::TransferStatus{"x", 3'000'000, 2'000'000});
    EXPECT_EQ(v.transferProgress()->value(), v.transferProgress()->maximum());
    EXPECT_EQ(v.transferBytes()->text(), "3.0 MB of 2.0 MB");
    v.transferCancel()->click();
    EXPECT_TRUE(fileSystem->calls[0].operation->isCancelled());
    fileSystem->finish(0, FileError::sftp(SftpError::operationCancelled));
    queue->runPending();
    EXPECT_TRUE(v.transferBar()->isHidden());
}

struct MenuCase {
    const char* name;
    std::vector<std::string> selected;
    std::string clicked;
    std::vector<std::string> expected;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class EntryMenuTest : public AndroidBrowserViewTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(EntryMenuTest, OffersTheEntriesForItsTargets) {
    const auto& c = GetParam();
    auto& v = showing({entry("a.jpg"), entry("b.jpg"), entry("c.jpg"), entry("Music", true), entry("d.txt")});
    for (const auto& name : c.selected) model->select(*shown(name), true);
    std::unique_ptr<QMenu> menu(v.entryMenu(shown(c.clicked)));
    EXPECT_EQ(menuTexts(menu.get()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryMenuTest,
    ::testing::Values(
        MenuCase{"AFileAlone", {}, "a.jpg",
                 {"Open", "Save to Downloads", "-", "Rename", "Copy", "Cut", "Delete", "-", "Properties"}},
        MenuCase{"AnUnselectedFileAmongASelection", {"a.jpg", "b.jpg"}, "d.txt",
                 {"Open", "Save to Downloads", "-", "Rename", "Copy", "Cut", "Delete", "-", "Properties"}},
        MenuCase{"OneOfThreeSelectedFiles", {"a.jpg", "b.jpg", "c.jpg"}, "b.jpg",
                 {"Open", "Save to Downloads (3)", "-", "Copy (3)", "Cut (3)", "Delete (3)", "-"}},
        MenuCase{"ASelectedFolderAmongFiles", {"a.jpg", "Music"}, "Music", {"Copy (2)", "Cut (2)", "Delete (2)", "-"}},
        MenuCase{"AFolderAlone", {}, "Music", {"Rename", "Copy", "Cut", "Delete", "-", "Properties"}}));

TEST_F(AndroidBrowserViewTest, MenuCommandsActOnTheTargets) {
    auto& v = showing({entry("a.jpg"), entry("Music", true), entry("b.jpg")});
    model->select(*shown("a.jpg"));
    model->select(*shown("Music"), true);
    model->select(*shown("b.jpg"), true);
    std::unique_ptr<QMenu> menu(v.entryMenu(shown("b.jpg")));
    // Saving skips the folder.
    menuAction(menu.get(), "Save to Downloads (3)")->trigger();
    ASSERT_EQ(fileSystem->calls.size(), 2u);
    EXPECT_EQ(fileSystem->calls[0].source, shown("a.jpg")->url());
    EXPECT_EQ(fileSystem->calls[1].source, shown("b.jpg")->url());
    menuAction(menu.get(), "Cut (3)")->trigger();
    EXPECT_EQ(model->clipboard().size(), 3u);
    EXPECT_TRUE(model->clipboardIsCut());
}

TEST_F(AndroidBrowserViewTest, DeletingOneAsksFirstAndKeepsTheSelection) {
    auto& v = showing({entry("a.jpg"), entry("b.jpg")});
    model->select(*shown("b.jpg"));
    std::unique_ptr<QMenu> menu(v.entryMenu(shown("a.jpg")));
    menuAction(menu.get(), "Delete")->trigger();
    auto* box = qobject_cast<QMessageBox*>(v.openSheet());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Delete 1 item?");
    EXPECT_EQ(box->informativeText(), "This deletes it from the other device and cannot be undone.");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(fileSystem->calls.empty());
    box->findChild<QPushButton*>(QStringLiteral("delete"))->click();
    ASSERT_EQ(fileSystem->calls.size(), 1u);
    EXPECT_EQ(fileSystem->calls[0].kind, "remove");
    EXPECT_EQ(fileSystem->calls[0].source, shown("a.jpg")->url());
    EXPECT_EQ(model->selection().size(), 1u);
    EXPECT_EQ(v.openSheet(), nullptr);

    // Cancelling deletes nothing.
    menu.reset(v.entryMenu(shown("a.jpg")));
    menuAction(menu.get(), "Delete")->trigger();
    qobject_cast<QMessageBox*>(v.openSheet())->button(QMessageBox::Cancel)->click();
    EXPECT_EQ(fileSystem->calls.size(), 1u);
    EXPECT_EQ(v.openSheet(), nullptr);
}

TEST_F(AndroidBrowserViewTest, DeletingSeveralAsksWithTheCountAndClearsTheSelection) {
    auto& v = showing({entry("a.jpg"), entry("b.jpg"), entry("c.jpg")});
    for (const auto* name : {"a.jpg", "b.jpg", "c.jpg"}) model->select(*shown(name), true);
    std::unique_ptr<QMenu> menu(v.entryMenu(shown("c.jpg")));
    menuAction(menu.get(), "Delete (3)")->trigger();
    auto* box = qobject_cast<QMessageBox*>(v.openSheet());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Delete 3 items?");
    EXPECT_EQ(box->informativeText(), "This deletes them from the other device and cannot be undone.");
    box->findChild<QPushButton*>(QStringLiteral("delete"))->click();
    EXPECT_EQ(fileSystem->calls.size(), 3u);
    EXPECT_TRUE(model->selection().empty());
}

TEST_F(AndroidBrowserViewTest, TheNamePromptTrimsBlanksAndDropsNamesWithASlash) {
    auto& v = showing({entry("a.jpg"), entry("Music", true)});
    const std::vector<std::pair<QString, std::optional<std::string>>> cases = {
        {QStringLiteral("  b.jpg\t"), "b.jpg"},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("x/y"), std::nullopt},
        {QStringLiteral("a.jpg"), std::nullopt},  // unchanged: the model skips it
        {QStringLiteral(" line\nbreak "), "line\nbreak"},
    };
    for (const auto& [typed, expected] : cases) {
        SCOPED_TRACE(typed.toStdString());
        const auto before = fileSystem->calls.size();
        v.showRename(shown("a.jpg"));
        auto* sheet = v.openSheet();
        ASSERT_NE(sheet, nullptr);
        auto* field = sheet->findChild<QLineEdit*>(QStringLiteral("nameField"));
        EXPECT_EQ(field->text(), "a.jpg");
        EXPECT_EQ(field->selectedText(), "a");
        field->setText(typed);
        sheet->findChild<QPushButton*>(QStringLiteral("ok"))->click();
        EXPECT_EQ(v.openSheet(), nullptr);
        if (expected) {
            ASSERT_EQ(fileSystem->calls.size(), before + 1);
            EXPECT_EQ(fileSystem->calls.back().destination->lastPathComponent(), *expected);
        } else {
            EXPECT_EQ(fileSystem->calls.size(), before);
        }
    }
    // Cancel only closes.
    v.showNewFolder();
    v.openSheet()->findChild<QLineEdit*>(QStringLiteral("nameField"))->setText("New");
    v.openSheet()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    EXPECT_EQ(v.openSheet(), nullptr);
    v.showNewFolder();
    EXPECT_EQ(v.openSheet()->findChild<QLineEdit*>(QStringLiteral("nameField"))->text(), "");
    v.openSheet()->findChild<QLineEdit*>(QStringLiteral("nameField"))->setText("New");
    v.openSheet()->findChild<QPushButton*>(QStringLiteral("ok"))->click();
    EXPECT_EQ(fileSystem->calls.back().kind, "createFolder");
}

// Rename selects what typing should replace: a file's name up to its extension, all of a
// folder's, all of a name whose only dot leads it.
TEST_F(AndroidBrowserViewTest, RenameSelectsTheNameWithoutItsExtension) {
    struct Case {
        const char* name;
        bool folder;
        const char* selected;
    };
    for (const auto& c : {Case{"a.jpg", false, "a"}, Case{"archive.tar.gz", false, "archive.tar"},
                          Case{".profile", false, ".profile"}, Case{"notes", false, "notes"},
                          Case{"Music.2024", true, "Music.2024"}, Case{"trailing.", false, "trailing"}}) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(name.left(AndroidBrowserView::renameSelection(name, c.folder)), QString::fromUtf8(c.selected))
            << c.name;
    }
    auto& v = showing({entry("a.jpg"), entry("Music.2024", true)});
    for (const auto& [name, selected] : {std::pair{"a.jpg", "a"}, std::pair{"Music.2024", "Music.2024"}}) {
        v.showRename(shown(name));
        auto* field = v.openSheet()->findChild<QLineEdit*>(QStringLiteral("nameField"));
        EXPECT_EQ(field->selectedText(), QString::fromUtf8(selected)) << name;
        EXPECT_EQ(v.openSheet()->focusWidget(), field) << name;
        v.openSheet()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    }
}

TEST_F(AndroidBrowserViewTest, PropertiesOfAFolderAndAFile) {
    auto& v = showing({entry("Music <i>", true), entry("song.mp3", false, 4'200'000)});
    v.showProperties(shown("Music <i>"));
    auto* sheet = v.openSheet();
    ASSERT_NE(sheet, nullptr);
    std::vector<std::string> texts;
    for (auto* label : sheet->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        texts.push_back(label->text().toStdString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Music <i>", "Path: /storage/Music <i>/", "Type: Folder", "Size: —",
                                                "Modified: —"}));
    sheet->findChild<QPushButton*>(QStringLiteral("ok"))->click();
    EXPECT_EQ(v.openSheet(), nullptr);
    v.showProperties(shown("song.mp3"));
    texts.clear();
    for (auto* label : v.openSheet()->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    EXPECT_EQ(texts[2], "Type: File");
    EXPECT_EQ(texts[3], "Size: 4.2 MB");
}

TEST_F(AndroidBrowserViewTest, ClicksSelectToggleClearAndOpen) {
    auto& v = showing({entry("Music", true), entry("a.txt", false, 3)});
    v.show();
    testing::processQtEvents();
    auto* viewport = v.itemsView()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, centreOf("a.txt"));
    EXPECT_EQ(model->selection(), std::set<std::string>{shown("a.txt")->url().string()});
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, centreOf("Music"));
    EXPECT_EQ(model->selection().size(), 2u);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, centreOf("Music"));
    EXPECT_EQ(model->selection().size(), 1u);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(viewport->width() - 5, viewport->height() - 5));
    EXPECT_TRUE(model->selection().empty());
    // A double click on a file selects it, then opens it (the first click arrives as a click).
    QTest::mouseClick(viewport, Qt::LeftButton, {}, centreOf("a.txt"));
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, centreOf("a.txt"));
    ASSERT_EQ(fileSystem->calls.size(), 1u);
    EXPECT_EQ(fileSystem->calls[0].source, shown("a.txt")->url());
    EXPECT_EQ(model->selection().size(), 1u);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, centreOf("Music"));
    EXPECT_EQ(fileSystem->loads.back().folder, shown("Music")->url());
}

TEST_F(AndroidBrowserViewTest, ThePathBarHasAHomeButtonAndOneButtonPerCrumb) {
    auto& v = make();
    answer({});
    model->openDirectory(phoneUrl("/storage/DCIM/%3Cb%3Ex%20&%20y/"));
    answer({});
    auto buttons = v.pathBar()->findChildren<QToolButton*>(QStringLiteral("crumb"));
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(buttons[0]->text(), "Root");
    // Shown as it stands; "&" is no mnemonic mark.
    EXPECT_EQ(buttons[2]->text(), "<b>x && y");
    EXPECT_TRUE(buttons[2]->font().bold());
    EXPECT_FALSE(buttons[1]->font().bold());
    EXPECT_EQ(v.pathBar()->findChildren<QLabel*>(QStringLiteral("separator")).size(), 3);
    // Any crumb, the last one too, lists its folder.
    buttons[2]->click();
    EXPECT_EQ(fileSystem->loads.back().folder.path(), "/storage/DCIM/<b>x & y/");
    answer({});
    v.pathBar()->findChildren<QToolButton*>(QStringLiteral("crumb"))[1]->click();
    EXPECT_EQ(fileSystem->loads.back().folder.path(), "/storage/DCIM/");
    v.pathBar()->findChild<QToolButton*>(QStringLiteral("home"))->click();
    EXPECT_EQ(fileSystem->loads.back().folder.path(), "/storage/");
}

TEST_F(AndroidBrowserViewTest, NarrowingTheWindowFitsFewerColumns) {
    auto& v = showing({entry("a"), entry("b")});
    v.show();
    std::vector<int> widths;
    for (const int width : {1200, 800, 640}) {
        v.resize(width, 500);
        testing::processQtEvents();
        const int cell = v.itemsView()->gridSize().width() - 8;
        EXPECT_GE(cell, 110);
        EXPECT_LE(cell, 140);
        widths.push_back(v.itemsView()->viewport()->width() / v.itemsView()->gridSize().width());
    }
    EXPECT_GT(widths[0], widths[1]);
    EXPECT_GT(widths[1], widths[2]);
}

TEST_F(AndroidBrowserViewTest, DropsOfLocalFilesUploadEachAndOthersAreRefused) {
    auto& v = showing({entry("a")});
    QMimeData text;
    text.setText("hello");
    EXPECT_FALSE(v.drop(&text));
    QMimeData web;
    web.setUrls({QUrl("https://example.org/a.jpg"), QUrl("sftp://h/x")});
    EXPECT_FALSE(v.drop(&web));
    EXPECT_TRUE(fileSystem->calls.empty());
    std::ofstream(scratch / "one.txt") << "1";
    std::filesystem::create_directories(scratch / "Two");
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((scratch / "one.txt").string())),
                   QUrl("https://example.org/b.jpg"),
                   QUrl::fromLocalFile(QString::fromStdString((scratch / "Two").string()))});
    EXPECT_TRUE(v.drop(&files));
    ASSERT_EQ(fileSystem->calls.size(), 2u);
    EXPECT_EQ(fileSystem->calls[0].destination->path(), "/storage/one.txt");
    EXPECT_EQ(fileSystem->calls[1].destination->path(), "/storage/Two/");
    // Through the items' viewport, as a drag over it arrives.
    auto* viewport = v.itemsView()->viewport();
    const QPoint at(viewport->width() / 2, viewport->height() / 2);
    QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &dropped);
    EXPECT_TRUE(dropped.isAccepted());
    EXPECT_EQ(fileSystem->calls.size(), 4u);
    QDragEnterEvent refused(at, Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &refused);
    EXPECT_FALSE(refused.isAccepted());
    // Not onto an empty folder.
    model->openDirectory(phoneUrl("/storage/"));
    answer({});
    EXPECT_FALSE(v.drop(&files));
    EXPECT_EQ(fileSystem->calls.size(), 4u);
}

TEST_F(AndroidBrowserViewTest, ADraggedFileIsAnsweredOnceAndAFolderOffersNothing) {
    auto& v = showing({entry("a.jpg", false, 4), entry("Music", true)});
    std::unique_ptr<QMimeData> folder(v.dragData(shown("Music")));
    EXPECT_TRUE(folder->formats().isEmpty());
    EXPECT_TRUE(folder->urls().isEmpty());
    EXPECT_TRUE(fileSystem->calls.empty());

    // The download reports twice; the first answer stands.
    int starts = 0;
    FilePromiseMimeData twice("a.jpg", false, [&](FilePromiseMimeData::Answer answer) {
        ++starts;
        answer(Url::fromFilePath("/tmp/first.jpg"), std::nullopt);
        answer(Url::fromFilePath("/tmp/second.jpg"), std::nullopt);
    });
    EXPECT_EQ(twice.formats(), QStringList{"text/uri-list"});
    EXPECT_EQ(twice.urls(), QList<QUrl>{QUrl("file:///tmp/first.jpg")});
    EXPECT_EQ(twice.urls(), QList<QUrl>{QUrl("file:///tmp/first.jpg")});
    EXPECT_EQ(starts, 1);
    // Hovering over another browser asks for nothing; only a folder is refused there.
    FilePromiseMimeData unasked("b.jpg", false, [&](FilePromiseMimeData::Answer) { ++starts; });
    EXPECT_TRUE(AndroidBrowserView::acceptsDrop(&unasked));
    EXPECT_FALSE(AndroidBrowserView::acceptsDrop(folder.get()));
    EXPECT_EQ(starts, 1);

    // Through the model: nothing is fetched until a receiver asks; the answer comes from the
    // download's own thread while the receiver waits.
    std::unique_ptr<QMimeData> file(v.dragData(shown("a.jpg")));
    auto* promise = qobject_cast<FilePromiseMimeData*>(file.get());
    ASSERT_NE(promise, nullptr);
    EXPECT_TRUE(fileSystem->calls.empty());
    promise->setWait([&](const std::function<bool()>& answered) {
        ASSERT_EQ(fileSystem->calls.size(), 1u);
        fileSystem->finish(0, std::nullopt, true);
        EXPECT_TRUE(answered());
    });
    const auto urls = file->urls();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_TRUE(urls[0].isLocalFile());
    EXPECT_EQ(urls[0].fileName(), "a.jpg");
    EXPECT_TRUE(std::filesystem::exists(urls[0].toLocalFile().toStdString()));

    // A failed download hands out no file.
    std::unique_ptr<QMimeData> failing(v.dragData(shown("a.jpg")));
    auto* failingPromise = qobject_cast<FilePromiseMimeData*>(failing.get());
    failingPromise->setWait([&](const std::function<bool()>&) { fileSystem->finish(1, FileError::sftpStatus(2, "gone")); });
    EXPECT_TRUE(failing->urls().isEmpty());
    EXPECT_TRUE(failingPromise->error());
}

TEST_F(AndroidBrowserViewTest, HostileNamesAndThousandsOfEntriesAreShownWithoutHarm) {
    AndroidBrowserModel::Items items;
    for (int i = 0; i < 5000; ++i) items.push_back(entry("file-" + std::to_string(i) + ".txt", false, i));
    items.push_back(entry(std::string(10 * 1024, 'x')));
    items.push_back(entry("tab\there\x01<b>bold</b>"));
    auto& v = showing(std::move(items));
    v.show();
    model->setViewModeRaw("list");
    testing::processQtEvents();
    EXPECT_EQ(v.itemsView()->model()->rowCount(), 5002);
    EXPECT_EQ(AndroidBrowserView::displayName("tab\there\x01<b>"), QString::fromUtf8("tab\uFFFDhere\uFFFD<b>"));
    QImage image(v.size(), QImage::Format_ARGB32);
    v.render(&image);
    model->setViewModeRaw("grid");
    v.render(&image);
}

TEST_F(AndroidBrowserViewTest, DetailLinesAndRelativeDates) {
    const auto zero = std::make_shared<FileItem>(phoneUrl("/storage/z"), "z", "", 0, 0, std::nullopt);
    EXPECT_EQ(AndroidBrowserView::detailLine(*zero), AndroidBrowserView::byteCount(0));
    const auto now = FileItem::Date(std::chrono::hours(24 * 20000));
    using std::chrono::hours;
    using std::chrono::minutes;
    const std::vector<std::pair<FileItem::Date, std::string>> cases = {
        {now, "now"},
        {now - minutes(5), "5 min. ago"},
        {now - hours(3), "3 hr. ago"},
        {now - hours(30), "yesterday"},
        {now - hours(24 * 3), "3 days ago"},
        {now - hours(24 * 15), "2 wk. ago"},
        {now - hours(24 * 400), "1 yr. ago"},
        {now + hours(2), "in 2 hr."},
    };
    for (const auto& [date, expected] : cases) {
        EXPECT_EQ(AndroidBrowserView::relativeDate(date, now).toStdString(), expected);
    }
}

}  // namespace
}  // namespace orbilane
