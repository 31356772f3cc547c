#include "UI/Browser/AndroidBrowserView.h"

#include "UI/Browser/FilePromiseMimeData.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"

#include <QAbstractListModel>
#include <QActionGroup>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDateTime>
#include <QDialog>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orbilane {

namespace {

QString text(const char* source) { return QCoreApplication::translate("AndroidBrowserView", source); }

// Button and menu texts read "&" as a mnemonic mark.
QString asButtonText(const QString& value) {
    QString escaped = value;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}

QIcon symbolIcon(Symbol symbol, int size, const QColor& color, const QWidget* widget) {
    return QIcon(symbolPixmap(symbol, size, color, widget ? widget->devicePixelRatioF() : 1.0));
}

// Drawn colours follow the palette: the widgets remember what they show, and
// AndroidBrowserView::applyColours() draws them again when the palette changes.
const char* const symbolProperty = "browserSymbol";
const char* const symbolSizeProperty = "browserSymbolSize";
const char* const secondaryProperty = "browserSecondary";

QToolButton* flatButton(Symbol symbol, const QString& toolTip, QWidget* parent, int size = 18, bool secondary = false) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setProperty(symbolProperty, static_cast<int>(symbol));
    button->setProperty(symbolSizeProperty, size);
    button->setProperty(secondaryProperty, secondary);
    const QColor colour = parent->palette().color(QPalette::WindowText);
    button->setIcon(symbolIcon(symbol, size, secondary ? style::secondaryText(parent->palette()) : colour, parent));
    button->setIconSize(QSize(size, size));
    button->setToolTip(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, style::withAlpha(palette.color(QPalette::WindowText), 0.15));
    line->setPalette(palette);
    return line;
}

QLabel* secondaryLabel(const QString& value, QWidget* parent) {
    auto* label = style::plainLabel(value, parent);
    QFont font = QApplication::font();
    label->setFont(font);
    style::setTextColor(label, style::secondaryText(label->palette()));
    label->setProperty(secondaryProperty, true);
    return label;
}

// Grid cells: at least 110 and at most 140 wide, 8 apart, inside 12 of padding.
constexpr int minCell = 110;
constexpr int maxCell = 140;
constexpr int cellGap = 8;
constexpr int gridPadding = 12;
constexpr int iconFrame = 52;
constexpr int listIndent = 56;
constexpr int ellipsisWidth = 26;

}  // namespace

// ---- Items: the shown entries as a Qt list model

class BrowserItemsModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void setItems(AndroidBrowserModel::Items items) {
        beginResetModel();
        items_ = std::move(items);
        endResetModel();
    }
    std::shared_ptr<FileItem> item(const QModelIndex& index) const {
        if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= items_.size()) return {};
        return items_[static_cast<std::size_t>(index.row())];
    }
    const AndroidBrowserModel::Items& items() const { return items_; }

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(items_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        const auto entry = item(index);
        if (!entry) return {};
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            return AndroidBrowserView::displayName(entry->name());
        }
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsDragEnabled : Qt::NoItemFlags;
    }

private:
    AndroidBrowserModel::Items items_;
};

// ---- The grid cell and the list row

class BrowserItemDelegate final : public QStyledItemDelegate {
public:
    BrowserItemDelegate(AndroidBrowserView* view, BrowserItemsModel* items, QObject* parent)
        : QStyledItemDelegate(parent), view_(view), items_(items) {}

    bool listMode = false;
    QSize gridCell{minCell, 120};
    int listWidth = 600;

    static QFont nameFont(bool list) {
        QFont font = QApplication::font();
        if (!list) font.setPixelSize(12);
        return font;
    }
    static int listRowHeight() {
        const QFontMetrics name(nameFont(true));
        const QFontMetrics caption(style::font(style::TextStyle::caption));
        return 7 + name.height() + 2 + caption.height() + 7;
    }
    static int gridCellHeight() {
        const QFontMetrics name(nameFont(false));
        return 10 + iconFrame + 6 + 2 * name.lineSpacing() + 10;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        Q_UNUSED(option);
        if (listMode) return QSize(listWidth, listRowHeight());
        return gridCell;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto item = items_->item(index);
        if (!item) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const bool selected = view_->model().isSelected(*item);
        const QColor accent = style::withAlpha(style::accent(option.palette), 0.18);
        const QColor textColor = option.palette.color(QPalette::Text);
        const QColor iconColor = typeColor(item->name(), item->isDirectory());
        const auto symbol = item->isDirectory() ? Symbol::folderFill : Symbol::docFill;
        const qreal ratio = option.widget ? option.widget->devicePixelRatioF() : 1.0;
        const QString name = AndroidBrowserView::displayName(item->name());
        if (listMode) {
            const QRect row = option.rect;
            if (selected) painter->fillRect(row, accent);
            const QRect iconRect(row.left() + 14, row.center().y() - 14, 28, 28);
            const auto pixmap = symbolPixmap(symbol, 20, iconColor, ratio);
            painter->drawPixmap(QRect(iconRect.center().x() - 10 + 1, iconRect.center().y() - 10 + 1, 20, 20), pixmap);
            const int textLeft = iconRect.right() + 1 + 14;
            const int textRight = row.right() - 14 - ellipsisWidth - 14;
            const QFont font = nameFont(true);
            const QFontMetrics metrics(font);
            const QFont caption = style::font(style::TextStyle::caption);
            const QFontMetrics captionMetrics(caption);
            const bool hasDetail = !item->isDirectory();
            const int block = metrics.height() + (hasDetail ? 2 + captionMetrics.height() : 0);
            int y = row.center().y() - block / 2;
            painter->setFont(font);
            painter->setPen(textColor);
            painter->drawText(QRect(textLeft, y, std::max(0, textRight - textLeft), metrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              metrics.elidedText(name, Qt::ElideMiddle, std::max(0, textRight - textLeft)));
            if (hasDetail) {
                y += metrics.height() + 2;
                painter->setFont(caption);
                painter->setPen(style::secondaryText(option.palette));
                const QString detail = AndroidBrowserView::detailLine(*item);
                painter->drawText(QRect(textLeft, y, std::max(0, textRight - textLeft), captionMetrics.height()),
                                  Qt::AlignLeft | Qt::AlignVCenter,
                                  captionMetrics.elidedText(detail, Qt::ElideRight, std::max(0, textRight - textLeft)));
            }
            const QRect more = ellipsisRect(row);
            painter->drawPixmap(QRect(more.center().x() - 8, more.center().y() - 8, 16, 16),
                                symbolPixmap(Symbol::ellipsis, 16, style::secondaryText(option.palette), ratio));
            painter->setPen(style::withAlpha(textColor, 0.12));
            painter->drawLine(QPoint(row.left() + listIndent, row.bottom()), QPoint(row.right(), row.bottom()));
            painter->restore();
            return;
        }
        // A cell: the item's column minus half the gap on each side.
        const QRect cell = option.rect.adjusted(cellGap / 2, cellGap / 2, -cellGap / 2, -cellGap / 2);
        if (selected) {
            QPainterPath path;
            path.addRoundedRect(QRectF(cell), 8, 8);
            painter->fillPath(path, accent);
        }
        const QRect inner = cell.adjusted(10, 10, -10, -10);
        const QRect iconRect(inner.left(), inner.top(), inner.width(), iconFrame);
        painter->drawPixmap(QRect(iconRect.center().x() - 20 + 1, iconRect.center().y() - 20 + 1, 40, 40),
                            symbolPixmap(symbol, 40, iconColor, ratio));
        const QFont font = nameFont(false);
        const QFontMetrics metrics(font);
        const QRect textRect(inner.left(), iconRect.bottom() + 1 + 6, inner.width(), 2 * metrics.lineSpacing());
        painter->setFont(font);
        painter->setPen(textColor);
        QTextOption wrap(Qt::AlignHCenter | Qt::AlignTop);
        wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        painter->drawText(QRectF(textRect), twoLines(name, font, inner.width()), wrap);
        painter->restore();
    }

    static QRect ellipsisRect(const QRect& row) {
        return QRect(row.right() - 14 - ellipsisWidth + 1, row.top(), ellipsisWidth, row.height());
    }

    // Lines `text` takes at `width`, wrapped as the cell wraps it (at most `limit` counted).
    static int lineCount(const QString& text, const QFont& font, int width, int limit) {
        QTextLayout layout(text, font);
        QTextOption wrap;
        wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(wrap);
        layout.beginLayout();
        int lines = 0;
        while (lines <= limit) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            ++lines;
        }
        layout.endLayout();
        return lines;
    }

    // The name in at most two lines of `width`, cut in the middle when it needs more.
    static QString twoLines(const QString& name, const QFont& font, int width) {
        if (width <= 0) return {};
        if (lineCount(name, font, width, 2) <= 2) return name;
        const QFontMetrics metrics(font);
        // Shorter and shorter middle cuts until two lines hold one.
        for (int budget = 2 * width - metrics.averageCharWidth(); budget > width / 2; budget -= metrics.averageCharWidth()) {
            const QString cut = metrics.elidedText(name, Qt::ElideMiddle, budget);
            if (lineCount(cut, font, width, 2) <= 2) return cut;
        }
        return metrics.elidedText(name, Qt::ElideMiddle, width);
    }

private:
    AndroidBrowserView* view_;
    BrowserItemsModel* items_;
};

// ---- The grid and the list: clicks, the item menu, drags and drops

class BrowserListView final : public QListView {
public:
    BrowserListView(AndroidBrowserView* view, BrowserItemsModel* items, QWidget* parent)
        : QListView(parent), view_(view), items_(items) {
        setObjectName(QStringLiteral("browserItems"));
        setModel(items_);
        delegate_ = new BrowserItemDelegate(view, items, this);
        setItemDelegate(delegate_);
        setSelectionMode(QAbstractItemView::NoSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setUniformItemSizes(true);
        setLayoutMode(QListView::Batched);
        setBatchSize(200);
        setFrameShape(QFrame::NoFrame);
        setMouseTracking(true);
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
        setDragDropMode(QAbstractItemView::DragDrop);
        setDropIndicatorShown(false);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        // The padding around the grid has the items' background.
        setBackgroundRole(QPalette::Base);
        setAutoFillBackground(true);
    }

    BrowserItemDelegate* delegate() const { return delegate_; }

    void setListMode(bool list) {
        delegate_->listMode = list;
        if (list) {
            setViewMode(QListView::ListMode);
            setFlow(QListView::TopToBottom);
            setWrapping(false);
            setGridSize(QSize());
            setSpacing(0);
            setViewportMargins(0, 0, 0, 0);
        } else {
            setViewMode(QListView::IconMode);
            setMovement(QListView::Static);
            setResizeMode(QListView::Adjust);
            setFlow(QListView::LeftToRight);
            setWrapping(true);
            setSpacing(0);
            setViewportMargins(gridPadding - cellGap / 2, gridPadding - cellGap / 2, gridPadding - cellGap / 2, 0);
        }
        // Our own drops, not the view's internal moves; a static layout turns the viewport's
        // drops off, so they are turned on again here.
        setDragDropMode(QAbstractItemView::DragDrop);
        setDefaultDropAction(Qt::CopyAction);
        setAcceptDrops(true);
        viewport()->setAcceptDrops(true);
        updateColumns();
    }

    // The width the grid's cells share: the view less its padding and room for a scroll bar,
    // kept whether or not the bar shows, so that showing it never moves the cells.
    int gridWidth(int width) const {
        return width - 2 * (gridPadding - cellGap / 2) - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    }
    // As many columns of 110 to 140 (plus the gap of 8 shared by neighbours) as fit.
    int columnsFor(int width) const { return std::max(1, gridWidth(width) / (minCell + cellGap)); }
    int columns() const { return delegate_->listMode ? 1 : columnsFor(width()); }

    void updateColumns() {
        if (delegate_->listMode) {
            delegate_->listWidth = std::max(1, viewport()->width());
            doItemsLayout();
            return;
        }
        const int count = columnsFor(width());
        const int cell = std::clamp(gridWidth(width()) / count - cellGap, minCell, maxCell);
        delegate_->gridCell = QSize(cell + cellGap, BrowserItemDelegate::gridCellHeight() + cellGap);
        setGridSize(delegate_->gridCell);
        doItemsLayout();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QListView::resizeEvent(event);
        updateColumns();
    }

    void mousePressEvent(QMouseEvent* event) override {
        pressPosition_ = event->position().toPoint();
        pressedItem_ = items_->item(indexAt(pressPosition_));
        if (event->button() != Qt::LeftButton) return;
        if (!pressedItem_) {
            // Empty space clears the selection.
            view_->model().setSelection({});
            return;
        }
        if (delegate_->listMode) {
            const QRect row = visualRect(indexAt(pressPosition_));
            if (BrowserItemDelegate::ellipsisRect(row).contains(pressPosition_)) {
                auto* menu = view_->entryMenu(pressedItem_, this);
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(viewport()->mapToGlobal(pressPosition_));
                pressedItem_.reset();
                return;
            }
        }
        view_->itemClicked(pressedItem_, event->modifiers());
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        if (auto item = items_->item(indexAt(event->position().toPoint()))) view_->itemDoubleClicked(item);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton) || !pressedItem_) return;
        if ((event->position().toPoint() - pressPosition_).manhattanLength() < QApplication::startDragDistance()) return;
        auto item = std::exchange(pressedItem_, nullptr);
        auto* drag = new QDrag(this);
        drag->setMimeData(view_->dragData(item));
        drag->setPixmap(symbolPixmap(item->isDirectory() ? Symbol::folderFill : Symbol::docFill, 40,
                                     typeColor(item->name(), item->isDirectory()), devicePixelRatioF()));
        drag->exec(Qt::CopyAction, Qt::CopyAction);
    }
    void mouseReleaseEvent(QMouseEvent*) override { pressedItem_.reset(); }
    void contextMenuEvent(QContextMenuEvent* event) override {
        auto item = items_->item(indexAt(event->pos()));
        if (!item) return;
        auto* menu = view_->entryMenu(item, this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(event->globalPos());
    }

    void dragEnterEvent(QDragEnterEvent* event) override { acceptIfFiles(event); }
    void dragMoveEvent(QDragMoveEvent* event) override { acceptIfFiles(event); }
    void dropEvent(QDropEvent* event) override {
        if (event->source() == this) {
            event->ignore();
            return;
        }
        if (view_->drop(event->mimeData())) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
    }

private:
    void acceptIfFiles(QDropEvent* event) {
        // A drag that started here is not dropped back in.
        if (event->source() != this && AndroidBrowserView::acceptsDrop(event->mimeData())) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
    }

    AndroidBrowserView* view_;
    BrowserItemsModel* items_;
    BrowserItemDelegate* delegate_ = nullptr;
    QPoint pressPosition_;
    std::shared_ptr<FileItem> pressedItem_;
};

// ---- The name prompt

namespace {

class NamePromptSheet final : public QDialog {
public:
    // The field holds `initial` with its first `selectedLength` characters selected.
    NamePromptSheet(const QString& title, const QString& initial, qsizetype selectedLength,
                    std::function<void(const std::string&)> onDone, QWidget* parent)
        : QDialog(parent), onDone_(std::move(onDone)) {
        setObjectName(QStringLiteral("namePrompt"));
        setWindowTitle(title);
        auto* column = new QVBoxLayout(this);
        column->setSpacing(12);
        column->setContentsMargins(20, 20, 20, 20);
        auto* heading = style::plainLabel(title, this);
        QFont headline = QApplication::font();
        headline.setWeight(QFont::DemiBold);
        heading->setFont(headline);
        column->addWidget(heading);
        field_ = new QLineEdit(initial, this);
        field_->setObjectName(QStringLiteral("nameField"));
        field_->setPlaceholderText(text("Name"));
        field_->setFixedWidth(300);
        // Typing replaces the name and keeps the extension, as file managers do.
        field_->setSelection(0, static_cast<int>(selectedLength));
        field_->setFocus(Qt::OtherFocusReason);
        column->addWidget(field_);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* cancel = new QPushButton(text("Cancel"), this);
        cancel->setObjectName(QStringLiteral("cancel"));
        cancel->setAutoDefault(false);
        auto* ok = new QPushButton(text("OK"), this);
        ok->setObjectName(QStringLiteral("ok"));
        ok->setDefault(true);
        buttons->addWidget(cancel);
        buttons->addWidget(ok);
        column->addLayout(buttons);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }

    void accept() override {
        // Spaces and tabs at either end go; line breaks stay.
        std::string name = field_->text().toStdString();
        const auto first = name.find_first_not_of(" \t");
        const auto last = name.find_last_not_of(" \t");
        name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
        auto onDone = std::move(onDone_);
        onDone_ = nullptr;
        QDialog::accept();
        if (!name.empty() && name.find('/') == std::string::npos && onDone) onDone(name);
    }

private:
    QLineEdit* field_ = nullptr;
    std::function<void(const std::string&)> onDone_;
};

}  // namespace

// ---- The view

AndroidBrowserView::AndroidBrowserView(std::shared_ptr<AndroidBrowserModel> model, std::function<void()> onBack,
                                       QWidget* parent)
    : QWidget(parent), model_(std::move(model)), onBack_(std::move(onBack)) {
    setObjectName(QStringLiteral("androidBrowserView"));
    setMinimumSize(640, 420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeTopBar(static_cast<bool>(onBack_)));

    crumbScroll_ = new QScrollArea(this);
    crumbScroll_->setObjectName(QStringLiteral("pathBar"));
    crumbScroll_->setFixedHeight(34);
    crumbScroll_->setFrameShape(QFrame::NoFrame);
    crumbScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    crumbScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    crumbScroll_->setWidgetResizable(true);
    column->addWidget(crumbScroll_);
    column->addWidget(divider(this));
    column->addWidget(makeContent(), 1);
    column->addWidget(makeTransferBar());

    auto* m = model_.get();
    connect(m, &AndroidBrowserModel::isLoadingChanged, this, &AndroidBrowserView::updateContent);
    connect(m, &AndroidBrowserModel::statusMessageChanged, this, &AndroidBrowserView::updateContent);
    for (auto signal : {&AndroidBrowserModel::entriesChanged, &AndroidBrowserModel::searchQueryChanged,
                        &AndroidBrowserModel::sortKeyRawChanged, &AndroidBrowserModel::sortDescendingChanged,
                        &AndroidBrowserModel::showHiddenChanged, &AndroidBrowserModel::viewModeRawChanged}) {
        connect(m, signal, this, &AndroidBrowserView::updateItems);
    }
    connect(m, &AndroidBrowserModel::pathStackChanged, this, &AndroidBrowserView::updateCrumbs);
    connect(m, &AndroidBrowserModel::selectionChanged, this, &AndroidBrowserView::updateSelection);
    connect(m, &AndroidBrowserModel::transferChanged, this, &AndroidBrowserView::updateTransfer);
    connect(m, &AndroidBrowserModel::searchQueryChanged, this, [this] {
        const auto query = QString::fromStdString(model_->searchQuery());
        if (searchField_->text() != query) searchField_->setText(query);
    });
    updateItems();
    updateCrumbs();
    updateSelection();
    updateTransfer();
}

AndroidBrowserView::~AndroidBrowserView() {
    // Sheets hold this view's items; they go first.
    delete sheet_;
}

QWidget* AndroidBrowserView::makeTopBar(bool hasBack) {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("topBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(10);
    if (hasBack) {
        back_ = flatButton(Symbol::chevronBackward, text("Back to the device"), bar, 16);
        back_->setObjectName(QStringLiteral("browserBack"));
        connect(back_, &QToolButton::clicked, this, [this] {
            if (onBack_) onBack_();
        });
        row->addWidget(back_);
    }
    auto* title = new ElidedLabel(bar);
    title->setObjectName(QStringLiteral("browserTitle"));
    title->setFont(style::font(style::TextStyle::title3, QFont::DemiBold));
    title->setText(displayName(model_->fileSystem()->name()));
    row->addWidget(title, 0);
    count_ = secondaryLabel(QString(), bar);
    count_->setObjectName(QStringLiteral("selectionCount"));
    count_->setFont(style::font(style::TextStyle::caption));
    row->addWidget(count_);
    row->addStretch(1);
    searchField_ = new QLineEdit(bar);
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setPlaceholderText(text("Search"));
    searchField_->setFixedWidth(220);
    searchField_->setClearButtonEnabled(true);
    searchField_->setVisible(false);
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& value) {
        if (value.toStdString() != model_->searchQuery()) model_->setSearchQuery(value.toStdString());
    });
    row->addWidget(searchField_);
    searchButton_ = flatButton(Symbol::magnifyingglass, text("Search"), bar);
    searchButton_->setObjectName(QStringLiteral("searchButton"));
    connect(searchButton_, &QToolButton::clicked, this, [this] { setSearchVisible(!searchVisible_); });
    row->addWidget(searchButton_);
    moreButton_ = flatButton(Symbol::ellipsisCircle, text("More"), bar);
    moreButton_->setObjectName(QStringLiteral("moreButton"));
    moreButton_->setFixedWidth(28 + 8);
    moreButton_->setPopupMode(QToolButton::InstantPopup);
    moreButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    buildMoreMenu();
    moreButton_->setMenu(moreMenu_);
    // The menu held the pointer while it was open, so the button heard no leave and would stay
    // raised as if under the pointer: once the menu has gone, it is told where the pointer is.
    connect(moreMenu_, &QMenu::aboutToHide, moreButton_, [button = QPointer<QToolButton>(moreButton_)] {
        QMetaObject::invokeMethod(
            button,
            [button] {
                if (!button || !button->underMouse()) return;
                if (button->rect().contains(button->mapFromGlobal(QCursor::pos()))) return;
                button->setAttribute(Qt::WA_UnderMouse, false);
                QEvent leave(QEvent::Leave);
                QCoreApplication::sendEvent(button, &leave);
                button->update();
            },
            Qt::QueuedConnection);
    });
    row->addWidget(moreButton_);
    return bar;
}

void AndroidBrowserView::setSearchVisible(bool visible) {
    searchVisible_ = visible;
    searchField_->setVisible(visible);
    if (visible) {
        searchField_->setFocus();
    } else {
        model_->setSearchQuery({});
    }
}

void AndroidBrowserView::buildMoreMenu() {
    moreMenu_ = new QMenu(this);
    moreMenu_->setObjectName(QStringLiteral("moreMenu"));
    paste_ = moreMenu_->addAction(text("Paste"), this, [this] { model_->paste(); });
    paste_->setObjectName(QStringLiteral("paste"));
    moreMenu_->addAction(text("New folder"), this, [this] { showNewFolder(); })->setObjectName(QStringLiteral("newFolder"));
    moreMenu_->addSeparator();

    // A picker: a submenu of exclusive choices, each setting its value.
    const auto picker = [this](const char* title, const char* name, std::vector<std::pair<const char*, const char*>> options,
                               void (AndroidBrowserModel::*set)(std::string)) {
        auto* menu = moreMenu_->addMenu(text(title));
        menu->setObjectName(QString::fromLatin1(name));
        auto* group = new QActionGroup(menu);
        for (const auto& [label, value] : options) {
            auto* action = menu->addAction(text(label));
            action->setCheckable(true);
            action->setData(QString::fromLatin1(value));
            group->addAction(action);
            connect(action, &QAction::triggered, this, [this, set, value = std::string(value)] { (model_.get()->*set)(value); });
        }
    };
    picker("Display as", "displayAs", {{"Icons", "grid"}, {"List", "list"}}, &AndroidBrowserModel::setViewModeRaw);
    picker("Sort by", "sortBy", {{"Name", "name"}, {"Size", "size"}, {"Date", "date"}}, &AndroidBrowserModel::setSortKeyRaw);
    auto* descending = moreMenu_->addAction(text("Descending"));
    descending->setObjectName(QStringLiteral("descending"));
    descending->setCheckable(true);
    connect(descending, &QAction::triggered, this, [this](bool on) { model_->setSortDescending(on); });
    auto* hidden = moreMenu_->addAction(text("Show hidden files"));
    hidden->setObjectName(QStringLiteral("showHidden"));
    hidden->setCheckable(true);
    connect(hidden, &QAction::triggered, this, [this](bool on) { model_->setShowHidden(on); });
    moreMenu_->addSeparator();
    moreMenu_->addAction(text("Refresh"), this, [this] {
        if (auto current = model_->currentURL()) model_->openDirectory(*current);
    })->setObjectName(QStringLiteral("refresh"));
    connect(moreMenu_, &QMenu::aboutToShow, this, &AndroidBrowserView::updateMoreMenu);
    updateMoreMenu();
}

void AndroidBrowserView::updateMoreMenu() {
    const auto count = model_->clipboard().size();
    paste_->setText(count >= 1 ? text("Paste %1").arg(QStringLiteral("(%1)").arg(count)) : text("Paste"));
    paste_->setEnabled(count >= 1);
    const auto mode = model_->viewModeRaw() == "list" ? QStringLiteral("list") : QStringLiteral("grid");
    for (auto* action : moreMenu_->findChild<QMenu*>(QStringLiteral("displayAs"))->actions()) {
        action->setChecked(action->data().toString() == mode);
    }
    const auto key = QString::fromStdString(
        model_->sortKey() == AndroidBrowserModel::SortKey::size   ? "size"
        : model_->sortKey() == AndroidBrowserModel::SortKey::date ? "date"
                                                                  : "name");
    for (auto* action : moreMenu_->findChild<QMenu*>(QStringLiteral("sortBy"))->actions()) {
        action->setChecked(action->data().toString() == key);
    }
    moreMenu_->findChild<QAction*>(QStringLiteral("descending"))->setChecked(model_->sortDescending());
    moreMenu_->findChild<QAction*>(QStringLiteral("showHidden"))->setChecked(model_->showHidden());
}

QWidget* AndroidBrowserView::makeContent() {
    content_ = new QStackedWidget(this);
    content_->setObjectName(QStringLiteral("content"));

    auto centred = [this](QWidget* inner) {
        auto* page = new QWidget(content_);
        auto* column = new QVBoxLayout(page);
        column->addStretch(1);
        column->addWidget(inner, 0, Qt::AlignHCenter);
        column->addStretch(1);
        return page;
    };

    auto* loading = new QWidget(content_);
    auto* loadingColumn = new QVBoxLayout(loading);
    loadingColumn->setContentsMargins(0, 0, 0, 0);
    loadingColumn->setSpacing(8);
    auto* spinner = new QProgressBar(loading);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(120, 6);
    loadingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* loadingText = secondaryLabel(text("Loading…"), loading);
    loadingText->setObjectName(QStringLiteral("loadingText"));
    loadingColumn->addWidget(loadingText, 0, Qt::AlignHCenter);
    content_->addWidget(centred(loading));

    auto* messagePage = new QWidget(content_);
    auto* messageColumn = new QVBoxLayout(messagePage);
    messageColumn->setContentsMargins(20, 20, 20, 20);
    messageColumn->addStretch(1);
    message_ = secondaryLabel(QString(), messagePage);
    message_->setObjectName(QStringLiteral("statusMessage"));
    message_->setAlignment(Qt::AlignHCenter);
    message_->setWordWrap(true);
    messageColumn->addWidget(message_);
    messageColumn->addStretch(1);
    content_->addWidget(messagePage);

    auto* empty = secondaryLabel(text("This folder is empty"), content_);
    empty->setObjectName(QStringLiteral("emptyText"));
    content_->addWidget(centred(empty));

    items_ = new BrowserItemsModel(this);
    list_ = new BrowserListView(this, items_, content_);
    list_->setListMode(model_->viewModeRaw() == "list");
    content_->addWidget(list_);
    return content_;
}

QWidget* AndroidBrowserView::makeTransferBar() {
    transferBar_ = new QWidget(this);
    transferBar_->setObjectName(QStringLiteral("transferBar"));
    auto* column = new QVBoxLayout(transferBar_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(divider(transferBar_));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(14, 7, 14, 7);
    row->setSpacing(10);
    transferProgress_ = new QProgressBar(transferBar_);
    transferProgress_->setObjectName(QStringLiteral("transferProgress"));
    transferProgress_->setTextVisible(false);
    row->addWidget(transferProgress_);
    transferLabel_ = new ElidedLabel(transferBar_);
    transferLabel_->setObjectName(QStringLiteral("transferLabel"));
    transferLabel_->setElideMode(Qt::ElideMiddle);
    transferLabel_->setFont(style::font(style::TextStyle::caption));
    row->addWidget(transferLabel_, 1);
    transferBytes_ = secondaryLabel(QString(), transferBar_);
    transferBytes_->setObjectName(QStringLiteral("transferBytes"));
    transferBytes_->setFont(style::font(style::TextStyle::caption));
    row->addWidget(transferBytes_);
    transferCancel_ = flatButton(Symbol::xmarkCircleFill, text("Cancel"), transferBar_, 16, true);
    transferCancel_->setObjectName(QStringLiteral("transferCancel"));
    connect(transferCancel_, &QToolButton::clicked, this, [this] {
        if (auto operation = model_->transferOperation()) operation->cancel();
    });
    row->addWidget(transferCancel_);
    column->addLayout(row);
    transferBar_->setVisible(false);
    return transferBar_;
}

// ---- Updates from the model

AndroidBrowserView::ContentState AndroidBrowserView::contentState() const {
    if (model_->isLoading()) return ContentState::loading;
    if (model_->statusMessage()) return ContentState::message;
    if (items_->items().empty()) return ContentState::empty;
    return model_->viewModeRaw() == "list" ? ContentState::list : ContentState::grid;
}

void AndroidBrowserView::updateContent() {
    switch (contentState()) {
        case ContentState::loading: content_->setCurrentIndex(0); break;
        case ContentState::message:
            message_->setText(peerLine(*model_->statusMessage(), peerMessageMaxCharacters));
            content_->setCurrentIndex(1);
            break;
        case ContentState::empty: content_->setCurrentIndex(2); break;
        case ContentState::grid:
        case ContentState::list: content_->setCurrentIndex(3); break;
    }
}

void AndroidBrowserView::updateItems() {
    const bool list = model_->viewModeRaw() == "list";
    if (list != list_->delegate()->listMode) list_->setListMode(list);
    items_->setItems(model_->shownEntries());
    updateContent();
}

void AndroidBrowserView::updateGridColumns() { list_->updateColumns(); }

void AndroidBrowserView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyColours();
}

void AndroidBrowserView::applyColours() {
    for (auto* button : findChildren<QToolButton*>()) {
        const auto symbol = button->property(symbolProperty);
        if (!symbol.isValid()) continue;
        const QColor colour = button->property(secondaryProperty).toBool() ? style::secondaryText(palette())
                                                                             : palette().color(QPalette::WindowText);
        button->setIcon(symbolIcon(static_cast<Symbol>(symbol.toInt()), button->property(symbolSizeProperty).toInt(),
                                   colour, this));
    }
    for (auto* label : findChildren<QLabel*>()) {
        if (label->property(secondaryProperty).toBool()) style::setTextColor(label, style::secondaryText(palette()));
    }
    if (crumbScroll_) updateCrumbs();
}

void AndroidBrowserView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateGridColumns();
}

QListView* AndroidBrowserView::itemsView() const { return list_; }

void AndroidBrowserView::updateCrumbs() {
    // Made in the view, so that its symbols are drawn in the view's palette.
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("pathRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(4);
    const QColor textColor = palette().color(QPalette::WindowText);
    auto* home = flatButton(Symbol::house, text("Storage areas"), row, 16);
    home->setObjectName(QStringLiteral("home"));
    connect(home, &QToolButton::clicked, this, [this] { model_->openDirectory(model_->fileSystem()->defaultPlace().url); });
    layout->addWidget(home);
    const auto crumbs = model_->crumbs();
    for (std::size_t i = 0; i < crumbs.size(); ++i) {
        auto* separator = style::plainLabel(QStringLiteral("›"), row);
        separator->setObjectName(QStringLiteral("separator"));
        style::setTextColor(separator, style::withAlpha(style::secondaryText(palette()), 0.6));
        layout->addWidget(separator);
        auto* button = new QToolButton(row);
        button->setObjectName(QStringLiteral("crumb"));
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setText(asButtonText(displayName(crumbs[i].title)));
        const bool last = i + 1 == crumbs.size();
        QFont font = button->font();
        font.setBold(last);
        button->setFont(font);
        QPalette buttonPalette = button->palette();
        buttonPalette.setColor(QPalette::ButtonText, last ? textColor : style::withAlpha(textColor, 0.65));
        button->setPalette(buttonPalette);
        connect(button, &QToolButton::clicked, this, [this, url = crumbs[i].url] { model_->openDirectory(url); });
        layout->addWidget(button);
    }
    layout->addStretch(1);
    // A crumb's own click may have led here: the old row goes once that click has returned.
    if (auto* old = crumbScroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    crumbScroll_->setWidget(row);
    crumbRow_ = row;
    // The current folder stays in sight.
    crumbScroll_->horizontalScrollBar()->setValue(crumbScroll_->horizontalScrollBar()->maximum());
}

void AndroidBrowserView::updateSelection() {
    const auto count = model_->selection().size();
    count_->setVisible(count >= 2);
    count_->setText(count >= 2 ? text("%1 selected").arg(count) : QString());
    list_->viewport()->update();
}

void AndroidBrowserView::updateTransfer() {
    const auto& transfer = model_->transfer();
    transferBar_->setVisible(transfer.has_value());
    if (!transfer) return;
    if (transfer->total <= 0) {
        transferProgress_->setRange(0, 0);
        transferProgress_->setFixedSize(60, 6);
    } else {
        // Scaled to a range QProgressBar's int holds; transferred above total fills the bar.
        const double maximum = static_cast<double>(std::max(transfer->total, transfer->transferred));
        transferProgress_->setRange(0, 10000);
        transferProgress_->setValue(static_cast<int>(std::lround(10000.0 * static_cast<double>(transfer->transferred) / maximum)));
        transferProgress_->setFixedSize(180, 6);
    }
    transferLabel_->setText(displayName(transfer->label));
    transferBytes_->setVisible(transfer->total >= 1);
    transferBytes_->setText(transfer->total >= 1
                                ? text("%1 of %2").arg(byteCount(transfer->transferred), byteCount(transfer->total))
                                : QString());
}

// ---- Clicks

void AndroidBrowserView::itemClicked(const std::shared_ptr<FileItem>& item, Qt::KeyboardModifiers modifiers) {
    model_->select(*item, modifiers.testFlag(Qt::ControlModifier));
}

void AndroidBrowserView::itemDoubleClicked(const std::shared_ptr<FileItem>& item) {
    if (item->isDirectory()) {
        model_->openDirectory(item->url());
    } else {
        model_->openFile(*item);
    }
}

// ---- The item menu

QMenu* AndroidBrowserView::entryMenu(const std::shared_ptr<FileItem>& item, QWidget* parent) {
    auto* menu = new QMenu(parent ? parent : this);
    menu->setObjectName(QStringLiteral("entryMenu"));
    const auto targets = model_->targets(item);
    const auto n = targets.size();
    const QString suffix = n >= 2 ? QStringLiteral("(%1)").arg(n) : QString();
    const auto withSuffix = [&](const char* word) {
        return suffix.isEmpty() ? text(word) : text((std::string(word) + " %1").c_str()).arg(suffix);
    };
    const auto files = [targets] {
        AndroidBrowserModel::Items result;
        for (const auto& target : targets) {
            if (!target->isDirectory()) result.push_back(target);
        }
        return result;
    };
    if (!item->isDirectory()) {
        menu->addAction(text("Open"), this, [this, files] {
            for (const auto& file : files()) model_->openFile(*file);
        });
        menu->addAction(withSuffix("Save to Downloads"), this, [this, files] {
            for (const auto& file : files()) model_->saveToDownloads(*file);
        });
        menu->addSeparator();
    }
    if (n <= 1) menu->addAction(text("Rename"), this, [this, item] { showRename(item); });
    menu->addAction(withSuffix("Copy"), this, [this, targets] { model_->copyToClipboard(targets, false); });
    menu->addAction(withSuffix("Cut"), this, [this, targets] { model_->copyToClipboard(targets, true); });
    menu->addAction(withSuffix("Delete"), this, [this, item, targets] {
        if (targets.size() > 1) {
            confirmDelete(targets);
        } else {
            confirmDelete(item);
        }
    });
    menu->addSeparator();
    if (n <= 1) menu->addAction(text("Properties"), this, [this, item] { showProperties(item); });
    return menu;
}

// ---- Sheets and confirmations

void AndroidBrowserView::present(QDialog* dialog) {
    if (sheet_) {
        sheet_->disconnect(this);
        sheet_->deleteLater();
    }
    sheet_ = dialog;
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (sheet_ == dialog) sheet_ = nullptr;
        dialog->deleteLater();
    });
    dialog->open();
}

QDialog* AndroidBrowserView::openSheet() const { return sheet_; }

QString::size_type AndroidBrowserView::renameSelection(const QString& name, bool isDirectory) {
    // A folder's name is all name; so is a file's that only starts with a dot (".profile").
    const auto dot = name.lastIndexOf(QLatin1Char('.'));
    return isDirectory || dot <= 0 ? name.size() : dot;
}

void AndroidBrowserView::showRename(const std::shared_ptr<FileItem>& item) {
    const QString name = QString::fromStdString(item->name());
    present(new NamePromptSheet(text("Rename"), name, renameSelection(name, item->isDirectory()),
                                [this, item](const std::string& typed) { model_->rename(*item, typed); }, this));
}

void AndroidBrowserView::showNewFolder() {
    present(new NamePromptSheet(text("New folder"), QString(), 0,
                                [this](const std::string& name) { model_->createFolder(name); }, this));
}

void AndroidBrowserView::showProperties(const std::shared_ptr<FileItem>& item) {
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("properties"));
    sheet->setWindowTitle(text("Properties"));
    sheet->setMinimumWidth(380);
    auto* column = new QVBoxLayout(sheet);
    column->setSpacing(8);
    column->setContentsMargins(20, 20, 20, 20);
    auto* name = style::plainLabel(displayName(item->name()), sheet);
    name->setObjectName(QStringLiteral("name"));
    QFont headline = QApplication::font();
    headline.setWeight(QFont::DemiBold);
    name->setFont(headline);
    name->setWordWrap(true);
    name->setMaximumWidth(520);
    column->addWidget(name);
    const QString dash = QStringLiteral("—");
    QString modified = dash;
    if (item->modate()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(item->modate()->time_since_epoch()).count();
        const auto when = QDateTime::fromSecsSinceEpoch(seconds);
        const QLocale locale;
        modified = locale.toString(when.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ") +
                   locale.toString(when.time(), locale.timeFormat(QLocale::ShortFormat).remove(QStringLiteral(":ss")));
    }
    const std::pair<const char*, QString> rows[] = {
        {"Path: %1", displayName(item->url().path())},
        {"Type: %1", item->isDirectory() ? text("Folder") : text("File")},
        {"Size: %1", item->isDirectory() ? dash : byteCount(item->fileSize())},
        {"Modified: %1", modified},
    };
    for (const auto& [key, value] : rows) {
        auto* row = style::plainLabel(text(key).arg(value), sheet);
        row->setWordWrap(true);
        row->setMaximumWidth(520);
        column->addWidget(row);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new QPushButton(text("OK"), sheet);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, sheet, &QDialog::accept);
    buttons->addWidget(ok);
    column->addLayout(buttons);
    present(sheet);
}

namespace {

// A question with Cancel and a destructive "Delete" (named "delete").
QMessageBox* confirmation(const QString& title, const QString& message, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(message);
    box->setStandardButtons(QMessageBox::Cancel);
    auto* remove = box->addButton(text("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("delete"));
    style::applyButtonStyle(remove, style::ButtonStyle::destructive);
    box->setDefaultButton(QMessageBox::Cancel);
    // Room for the message on two lines rather than five.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        grid->addItem(new QSpacerItem(340, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    return box;
}

}  // namespace

void AndroidBrowserView::confirmDelete(const std::shared_ptr<FileItem>& item) {
    auto* box = confirmation(text("Delete 1 item?"), text("This deletes it from the other device and cannot be undone."), this);
    auto* remove = box->findChild<QPushButton*>(QStringLiteral("delete"));
    connect(remove, &QPushButton::clicked, this, [this, item] { model_->remove(*item); });
    present(box);
}

void AndroidBrowserView::confirmDelete(std::vector<std::shared_ptr<FileItem>> items) {
    auto* box = confirmation(text("Delete %1 items?").arg(items.size()),
                             text("This deletes them from the other device and cannot be undone."), this);
    auto* remove = box->findChild<QPushButton*>(QStringLiteral("delete"));
    connect(remove, &QPushButton::clicked, this, [this, items = std::move(items)] {
        for (const auto& item : items) model_->remove(*item);
        model_->setSelection({});
    });
    present(box);
}

// ---- Drag and drop

QMimeData* AndroidBrowserView::dragData(const std::shared_ptr<FileItem>& item) {
    std::weak_ptr<AndroidBrowserModel> weak = model_;
    auto* data = new FilePromiseMimeData(item->name(), item->isDirectory(), [weak, item](FilePromiseMimeData::Answer answer) {
        auto model = weak.lock();
        if (!model) {
            answer(std::nullopt, FileError::fileSystem(FileSystemError::loadFailed, item->url(),
                                                       text("the file could not be downloaded").toStdString()));
            return;
        }
        model->downloadTemp(item->name(), item->url(), [answer, url = item->url()](std::optional<Url> file, std::optional<FileError> error) {
            if (file) {
                answer(std::move(file), std::nullopt);
            } else {
                answer(std::nullopt, error ? std::move(error)
                                           : FileError::fileSystem(FileSystemError::loadFailed, url,
                                                                   text("the file could not be downloaded").toStdString()));
            }
        });
    });
    return data;
}

std::vector<Url> AndroidBrowserView::droppedFiles(const QMimeData* data) {
    std::vector<Url> files;
    if (!data || !data->hasFormat(QStringLiteral("text/uri-list"))) return files;
    for (const auto& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (path.isEmpty() || !QFileInfo(path).isAbsolute()) continue;
        files.push_back(Url::fromFilePath(path.toStdString(), QFileInfo(path).isDir()));
    }
    return files;
}

bool AndroidBrowserView::acceptsDrop(const QMimeData* data) {
    // Another browser's file: its URL is made only when dropped, so it is not asked for here.
    if (const auto* promise = qobject_cast<const FilePromiseMimeData*>(data)) {
        return promise->hasFormat(QStringLiteral("text/uri-list"));
    }
    return !droppedFiles(data).empty();
}

bool AndroidBrowserView::drop(const QMimeData* data) {
    if (contentState() != ContentState::grid && contentState() != ContentState::list) return false;
    const auto files = droppedFiles(data);
    for (const auto& file : files) model_->upload(file);
    return !files.empty();
}

// ---- Texts

QString AndroidBrowserView::byteCount(std::int64_t bytes) {
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

QString AndroidBrowserView::relativeDate(const FileItem::Date& date, const FileItem::Date& now) {
    using namespace std::chrono;
    const auto delta = duration_cast<seconds>(now - date).count();
    const bool future = delta < 0;
    const auto magnitude = future ? -delta : delta;
    if (magnitude < 60) return text("now");
    struct Unit {
        std::int64_t seconds;
        const char* past;
        const char* coming;
    };
    static const Unit units[] = {
        {365 * 86400, "%1 yr. ago", "in %1 yr."}, {30 * 86400, "%1 mo. ago", "in %1 mo."},
        {7 * 86400, "%1 wk. ago", "in %1 wk."},   {86400, "%1 days ago", "in %1 days"},
        {3600, "%1 hr. ago", "in %1 hr."},        {60, "%1 min. ago", "in %1 min."},
    };
    for (const auto& unit : units) {
        if (magnitude >= unit.seconds) {
            const auto count = magnitude / unit.seconds;
            if (unit.seconds == 86400 && count == 1) return future ? text("tomorrow") : text("yesterday");
            return text(future ? unit.coming : unit.past).arg(count);
        }
    }
    return text("now");
}

QString AndroidBrowserView::detailLine(const FileItem& item) {
    QString line = byteCount(item.fileSize());
    if (item.modate()) {
        line += QStringLiteral("  ·  ") + relativeDate(*item.modate(), FileItem::Date::clock::now());
    }
    return line;
}

QString AndroidBrowserView::displayName(const std::string& name) {
    QString shown = QString::fromStdString(name);
    for (auto& c : shown) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            c = QChar::ReplacementCharacter;
        }
    }
    return shown;
}

}  // namespace orbilane
