#pragma once
// How a cell of the icon grid looks and what it does with the mouse and the keyboard: the
// looks as a pure function of the cell's state, the painter of the grid's delegate, the name's
// editor, and the grid (a QListView in icon mode) with its clicks, arrow keys and drops.

#include <QListView>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

namespace orbilane {

class IconItem;

struct IconItemLook {
    bool plateSelected = false;   // the icon's plate in the selection colour
    bool labelSelected = false;   // the name on the selection colour, in its text colour
    double iconOpacity = 1.0;
    bool monochrome = false;
    double labelOpacity = 1.0;
    bool busyOverlay = false;

    static IconItemLook of(bool selected, bool hidden, bool busy, bool editing);
};

// Paints each cell from its IconItem (the grid's controller finds it by row), and edits names
// in a QLineEdit.
class IconItemPainter : public QStyledItemDelegate {
    Q_OBJECT

public:
    using ItemLookup = std::function<std::shared_ptr<IconItem>(const QModelIndex&)>;

    IconItemPainter(ItemLookup lookup, QObject* parent = nullptr);

    // The cell's size; the icon is `iconSize` square.
    void setIconSize(int iconSize);
    int iconSize() const { return iconSize_; }
    QSize cellSize() const;
    // Where the name sits in a cell.
    QRect labelRect(const QRect& cell) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // The row being renamed, or an invalid index.
    mutable QPersistentModelIndex editing;
    // A finished rename: the row and the text typed.
    std::function<void(const QModelIndex&, const QString&)> onRename;

private:
    ItemLookup lookup_;
    int iconSize_ = 48;
};

// The grid: a click on the name of a cell, a double click anywhere in a cell, and the arrow
// keys with nothing selected; drops are judged and done by the controller.
class IconCollectionView : public QListView {
    Q_OBJECT

public:
    explicit IconCollectionView(IconItemPainter* painter, QWidget* parent = nullptr);

    std::function<void(const QModelIndex&)> onLabelClick;
    std::function<void(const QModelIndex&)> onDoubleClick;
    // The drop's operation (none, copy or move) at a point, and doing it.
    std::function<Qt::DropAction(const QMimeData*, const QPoint&, Qt::KeyboardModifiers)> validateDrop;
    std::function<bool(const QMimeData*, const QPoint&, Qt::KeyboardModifiers)> acceptDrop;
    // The data of a drag of the selection; none: no drag.
    std::function<QMimeData*()> dragData;
    // After a scroll, a resize or new rows: which cells show may have changed.
    std::function<void()> onVisibleCellsChanged;

    bool isSelectionEmpty() const;
    // The rows whose cells intersect the viewport.
    QModelIndexList visibleIndexes() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;

private:
    IconItemPainter* painter_;
};

}  // namespace orbilane
