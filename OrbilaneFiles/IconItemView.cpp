#include "OrbilaneFiles/IconItemView.h"

#include "OrbilaneFiles/IconItem.h"

#include <QApplication>
#include <QDrag>
#include <QDragMoveEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>

namespace orbilane {

IconItemLook IconItemLook::of(bool selected, bool hidden, bool busy, bool editing) {
    IconItemLook look;
    look.plateSelected = selected || editing;
    look.labelSelected = selected && !editing;
    if (busy) {
        look.iconOpacity = 0.3;
        look.monochrome = true;
        look.labelOpacity = 0.6;
        look.busyOverlay = true;
    } else if (hidden) {
        look.iconOpacity = 0.5;
        look.labelOpacity = 0.6;
    }
    return look;
}

namespace {

constexpr int cellPadding = 4;
constexpr int plateRadius = 3;

QImage monochrome(const QImage& source) {
    QImage gray = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < gray.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(gray.scanLine(y));
        for (int x = 0; x < gray.width(); ++x) {
            const int value = qGray(line[x]);
            line[x] = qRgba(value, value, value, qAlpha(line[x]));
        }
    }
    return gray;
}

// The name in at most two lines, the second elided in the middle.
QString twoLines(const QString& text, const QFontMetrics& metrics, int width) {
    QTextLayout layout(text, QApplication::font());
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return text;
    }
    first.setLineWidth(width);
    const int firstEnd = first.textStart() + first.textLength();
    layout.endLayout();
    if (firstEnd >= text.size()) return text;
    const QString rest = metrics.elidedText(text.mid(firstEnd), Qt::ElideMiddle, width);
    return text.left(firstEnd) + QChar::LineSeparator + rest;
}

}  // namespace

IconItemPainter::IconItemPainter(ItemLookup lookup, QObject* parent)
    : QStyledItemDelegate(parent), lookup_(std::move(lookup)) {}

void IconItemPainter::setIconSize(int iconSize) { iconSize_ = iconSize; }

QSize IconItemPainter::cellSize() const { return {std::max(120, iconSize_ + 8), iconSize_ + 50}; }

QSize IconItemPainter::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return cellSize(); }

QRect IconItemPainter::labelRect(const QRect& cell) const {
    return QRect(cell.left() + cellPadding, cell.top() + cellPadding + iconSize_ + 6, cell.width() - 2 * cellPadding,
                 cell.height() - iconSize_ - 6 - 2 * cellPadding);
}

void IconItemPainter::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto item = lookup_ ? lookup_(index) : nullptr;
    const bool selected = option.state & QStyle::State_Selected;
    const bool isEditing = editing.isValid() && editing == index;
    const IconItemLook look = IconItemLook::of(selected, item && item->isHiddenItem(), item && item->isBusy(), isEditing);
    const QPalette& palette = option.palette;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect cell = option.rect;
    const QRect plate(cell.left() + (cell.width() - iconSize_ - 8) / 2, cell.top() + cellPadding, iconSize_ + 8,
                      iconSize_ + 4);
    if (look.plateSelected) {
        QPainterPath path;
        path.addRoundedRect(plate, plateRadius, plateRadius);
        QColor fill = palette.color(QPalette::Highlight);
        fill.setAlphaF(0.35f);
        painter->fillPath(path, fill);
    }
    // The icon: the thumbnail when there is one, else the file type's icon.
    QImage image;
    const QRect iconRect(plate.left() + 4, plate.top() + 2, iconSize_, iconSize_);
    if (item && item->thumbnail()) {
        image = *item->thumbnail();
    } else if (item && item->fileItem()) {
        const QString name = QString::fromStdString(item->fileItem()->icon());
        QIcon icon = QIcon::fromTheme(name, QIcon::fromTheme(item->fileItem()->isDirectory()
                                                                 ? QStringLiteral("folder")
                                                                 : QStringLiteral("text-x-generic")));
        if (icon.isNull()) {
            icon = QApplication::style()->standardIcon(item->fileItem()->isDirectory() ? QStyle::SP_DirIcon
                                                                                        : QStyle::SP_FileIcon);
        }
        image = icon.pixmap(QSize(iconSize_, iconSize_), painter->device()->devicePixelRatioF()).toImage();
    }
    if (!image.isNull()) {
        if (look.monochrome) image = monochrome(image);
        const QSize fitted = image.size().scaled(iconRect.size(), Qt::KeepAspectRatio);
        const QRect target(iconRect.left() + (iconRect.width() - fitted.width()) / 2,
                           iconRect.top() + (iconRect.height() - fitted.height()) / 2, fitted.width(), fitted.height());
        painter->setOpacity(look.iconOpacity);
        painter->drawImage(target, image);
        painter->setOpacity(1.0);
    }
    if (look.busyOverlay) {
        const int side = std::max(12, iconSize_ / 3);
        const QIcon badge = QIcon::fromTheme(QStringLiteral("content-loading-symbolic"),
                                             QIcon::fromTheme(QStringLiteral("process-working")));
        const QRect badgeRect(iconRect.right() - side + 1, iconRect.bottom() - side + 1, side, side);
        if (!badge.isNull()) {
            badge.paint(painter, badgeRect);
        } else {
            painter->setPen(QPen(palette.color(QPalette::WindowText), 2));
            painter->setBrush(palette.color(QPalette::Base));
            painter->drawEllipse(badgeRect.adjusted(1, 1, -1, -1));
            painter->drawArc(badgeRect.adjusted(4, 4, -4, -4), 90 * 16, -270 * 16);
        }
    }
    if (!isEditing && item) {
        const QRect labelArea = labelRect(cell);
        const QFontMetrics metrics(option.font);
        const QString text = twoLines(item->label(), metrics, labelArea.width() - 6);
        QRect textRect = metrics.boundingRect(labelArea, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
        textRect = textRect.adjusted(-3, -1, 3, 1).intersected(labelArea);
        if (look.labelSelected) {
            QPainterPath path;
            path.addRoundedRect(textRect, plateRadius, plateRadius);
            painter->fillPath(path, palette.color(QPalette::Highlight));
            painter->setPen(palette.color(QPalette::HighlightedText));
        } else {
            painter->setPen(palette.color(QPalette::Text));
        }
        painter->setOpacity(look.labelOpacity);
        painter->drawText(labelArea, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
    }
    painter->restore();
}

QWidget* IconItemPainter::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    auto* editor = new QLineEdit(parent);
    editor->setObjectName(QStringLiteral("renameEditor"));
    editor->setAlignment(Qt::AlignHCenter);
    editor->setFrame(true);
    editing = index;
    connect(editor, &QObject::destroyed, this, [this, index = QPersistentModelIndex(index)] {
        if (editing == index) editing = QPersistentModelIndex();
    });
    return editor;
}

void IconItemPainter::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* line = static_cast<QLineEdit*>(editor);
    const auto item = lookup_ ? lookup_(index) : nullptr;
    line->setText(item ? item->label() : index.data().toString());
    line->selectAll();
}

void IconItemPainter::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    // The name is not written into the model: the rename is a file operation, and the grid shows
    // the new name when it has been done.
    const QString text = static_cast<QLineEdit*>(editor)->text();
    if (onRename) onRename(index, text);
}

void IconItemPainter::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                           const QModelIndex&) const {
    const QRect area = labelRect(option.rect);
    editor->setGeometry(area.left(), area.top(), area.width(), editor->sizeHint().height());
}

IconCollectionView::IconCollectionView(IconItemPainter* painter, QWidget* parent)
    : QListView(parent), painter_(painter) {
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(painter);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setSpacing(4);
}

bool IconCollectionView::isSelectionEmpty() const {
    if (!selectionModel() || !model()) return true;
    for (const auto& index : selectionModel()->selectedIndexes()) {
        if (index.isValid() && index.row() < model()->rowCount()) return false;
    }
    return true;
}

QModelIndexList IconCollectionView::visibleIndexes() const {
    QModelIndexList out;
    if (!model()) return out;
    const QRect area = viewport()->rect();
    for (int row = 0, rows = model()->rowCount(); row < rows; ++row) {
        const QModelIndex index = model()->index(row, 0);
        if (visualRect(index).intersects(area)) out.push_back(index);
    }
    return out;
}

void IconCollectionView::keyPressEvent(QKeyEvent* event) {
    const auto modifiers = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier |
                                                 Qt::MetaModifier);
    const int key = event->key();
    const bool arrow = key == Qt::Key_Left || key == Qt::Key_Up || key == Qt::Key_Right || key == Qt::Key_Down;
    if (model() && isSelectionEmpty() && model()->rowCount() > 0 && modifiers == Qt::NoModifier && arrow) {
        const bool backwards = key == Qt::Key_Left || key == Qt::Key_Up;
        const QModelIndex target = model()->index(backwards ? model()->rowCount() - 1 : 0, 0);
        selectionModel()->select(target, QItemSelectionModel::ClearAndSelect);
        setCurrentIndex(target);
        scrollTo(target, backwards ? QAbstractItemView::PositionAtBottom : QAbstractItemView::PositionAtTop);
        return;
    }
    QListView::keyPressEvent(event);
}

void IconCollectionView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool onLabel = index.isValid() && painter_->labelRect(visualRect(index)).contains(event->position().toPoint());
    // Selection first, as a click always selects.
    QListView::mouseReleaseEvent(event);
    if (onLabel && event->button() == Qt::LeftButton && onLabelClick) onLabelClick(index);
}

void IconCollectionView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    QListView::mouseDoubleClickEvent(event);
    if (index.isValid() && event->button() == Qt::LeftButton && onDoubleClick) onDoubleClick(index);
}

void IconCollectionView::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasFormat(QStringLiteral("text/uri-list"))) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void IconCollectionView::dragMoveEvent(QDragMoveEvent* event) {
    const Qt::DropAction action = validateDrop ? validateDrop(event->mimeData(), event->position().toPoint(),
                                                              event->modifiers())
                                               : Qt::IgnoreAction;
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    // The source offers copying only; what happens is our decision.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void IconCollectionView::dropEvent(QDropEvent* event) {
    const bool done = acceptDrop && acceptDrop(event->mimeData(), event->position().toPoint(), event->modifiers());
    if (!done) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void IconCollectionView::startDrag(Qt::DropActions) {
    const QModelIndexList indexes = selectedIndexes();
    if (indexes.isEmpty() || !model()) return;
    QMimeData* data = dragData ? dragData() : model()->mimeData(indexes);
    // A drag that holds a busy item does not start.
    if (!data) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // Other programs are offered copies only.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void IconCollectionView::scrollContentsBy(int dx, int dy) {
    QListView::scrollContentsBy(dx, dy);
    if (onVisibleCellsChanged) onVisibleCellsChanged();
}

void IconCollectionView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    if (onVisibleCellsChanged) onVisibleCellsChanged();
}

void IconCollectionView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QListView::rowsInserted(parent, start, end);
    if (onVisibleCellsChanged) onVisibleCellsChanged();
}

}  // namespace orbilane
