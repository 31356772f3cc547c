#pragma once
// The remote file browser's view: a top bar (back, title, selection count, search, "More"), a
// path bar, the content (loading, a message, an empty folder, or the items as a grid or a
// list) and, while a transfer runs, a transfer bar. Items have a menu (open, save, rename,
// copy, cut, delete, properties); deleting asks first; rename, new folder and properties are
// window-modal sheets. Files drag out as files (downloaded when a receiver asks), and local
// files dropped on the items upload into the shown folder.
//
// A plain widget that any window can host. It keeps the model alive (the host may share it)
// and draws only what the model says. Main thread only.

#include "UI/Browser/AndroidBrowserModel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QDialog;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QMessageBox;
class QMimeData;
class QProgressBar;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace orbilane {

class BrowserItemsModel;
class BrowserListView;
class ElidedLabel;

class AndroidBrowserView : public QWidget {
    Q_OBJECT
public:
    // The view asks for 640 × 420; a host with less room (the control center's detail column)
    // may lower the width to this, which the top bar and a grid column still fit.
    static constexpr int minimumPageWidth = 480;

    // With `onBack`, a back button leads the top bar.
    explicit AndroidBrowserView(std::shared_ptr<AndroidBrowserModel> model, std::function<void()> onBack = {},
                                QWidget* parent = nullptr);
    ~AndroidBrowserView() override;

    AndroidBrowserModel& model() const { return *model_; }
    const std::shared_ptr<AndroidBrowserModel>& sharedModel() const { return model_; }

    enum class ContentState { loading, message, empty, grid, list };
    ContentState contentState() const;

    // The menu of an item (context menu, and the list row's "…" button), built now.
    QMenu* entryMenu(const std::shared_ptr<FileItem>& item, QWidget* parent = nullptr);
    // The data a drag of the item hands out.
    QMimeData* dragData(const std::shared_ptr<FileItem>& item);
    // The local files a drop would upload: file: URLs only; none refuses the drop.
    static std::vector<Url> droppedFiles(const QMimeData* data);
    // Whether a drag over the items may drop: it offers a local file (a file dragged from another
    // browser counts without being downloaded yet).
    static bool acceptsDrop(const QMimeData* data);
    // Uploads each dropped local file; false when the drop is refused.
    bool drop(const QMimeData* data);

    // Sheets and confirmations (window-modal, opened without blocking).
    void showRename(const std::shared_ptr<FileItem>& item);
    // How much of a name Rename selects: all of a folder's, a file's up to its extension.
    static QString::size_type renameSelection(const QString& name, bool isDirectory);
    void showNewFolder();
    void showProperties(const std::shared_ptr<FileItem>& item);
    void confirmDelete(const std::shared_ptr<FileItem>& item);
    void confirmDelete(std::vector<std::shared_ptr<FileItem>> items);

    // ---- What tests and hosts look at
    QToolButton* backButton() const { return back_; }
    QToolButton* searchButton() const { return searchButton_; }
    QLineEdit* searchField() const { return searchField_; }
    QToolButton* moreButton() const { return moreButton_; }
    QMenu* moreMenu() const { return moreMenu_; }
    QAction* pasteAction() const { return paste_; }
    QLabel* selectionCountLabel() const { return count_; }
    QWidget* pathBar() const { return crumbRow_; }
    QListView* itemsView() const;
    QWidget* transferBar() const { return transferBar_; }
    QProgressBar* transferProgress() const { return transferProgress_; }
    ElidedLabel* transferLabel() const { return transferLabel_; }
    QLabel* transferBytes() const { return transferBytes_; }
    QToolButton* transferCancel() const { return transferCancel_; }
    QLabel* messageLabel() const { return message_; }
    // The sheet or confirmation open now, if any.
    QDialog* openSheet() const;

    // "1.2 MB  ·  3 days ago", the list row's second line of a file.
    static QString detailLine(const FileItem& item);
    static QString byteCount(std::int64_t bytes);
    // Our own short relative date: "now", "5 min. ago", "3 days ago", "in 2 hr.".
    static QString relativeDate(const FileItem::Date& date, const FileItem::Date& now);
    // A name as one line of text: control characters are shown as U+FFFD.
    static QString displayName(const std::string& name);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class BrowserListView;

    QWidget* makeTopBar(bool hasBack);
    QWidget* makeContent();
    QWidget* makeTransferBar();
    void buildMoreMenu();
    void updateMoreMenu();
    void updateContent();
    void updateItems();
    void updateCrumbs();
    void updateSelection();
    void updateTransfer();
    void setSearchVisible(bool visible);
    void updateGridColumns();
    // Draws the symbols and the secondary texts again in the palette's colours.
    void applyColours();
    // Opens `dialog` window-modal, replacing any sheet that is open.
    void present(QDialog* dialog);

    void itemClicked(const std::shared_ptr<FileItem>& item, Qt::KeyboardModifiers modifiers);
    void itemDoubleClicked(const std::shared_ptr<FileItem>& item);

    std::shared_ptr<AndroidBrowserModel> model_;
    std::function<void()> onBack_;
    bool searchVisible_ = false;

    QToolButton* back_ = nullptr;
    QLabel* count_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QToolButton* searchButton_ = nullptr;
    QToolButton* moreButton_ = nullptr;
    QMenu* moreMenu_ = nullptr;
    QAction* paste_ = nullptr;
    QScrollArea* crumbScroll_ = nullptr;
    QWidget* crumbRow_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QLabel* message_ = nullptr;
    BrowserItemsModel* items_ = nullptr;
    BrowserListView* list_ = nullptr;
    QWidget* transferBar_ = nullptr;
    QProgressBar* transferProgress_ = nullptr;
    ElidedLabel* transferLabel_ = nullptr;
    QLabel* transferBytes_ = nullptr;
    QToolButton* transferCancel_ = nullptr;
    QDialog* sheet_ = nullptr;
};

}  // namespace orbilane
