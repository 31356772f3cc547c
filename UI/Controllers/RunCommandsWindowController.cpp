#include "UI/Controllers/RunCommandsWindowController.h"

#include "UI/Views/ElidedLabel.h"
#include "UI/Views/Style.h"
#include "UI/Views/WindowPlacement.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolBar>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace orbilane {

namespace {

enum class Glyph { add, edit, remove, terminal };

// A stand-in drawn with the painter for a desktop without the icon.
QIcon drawnIcon(Glyph glyph, const QColor& color) {
    const int size = 64;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    switch (glyph) {
        case Glyph::add:
            painter.drawLine(32, 12, 32, 52);
            painter.drawLine(12, 32, 52, 32);
            break;
        case Glyph::edit: {
            QPainterPath pencil;
            pencil.moveTo(14, 50);
            pencil.lineTo(18, 38);
            pencil.lineTo(44, 12);
            pencil.lineTo(52, 20);
            pencil.lineTo(26, 46);
            pencil.closeSubpath();
            painter.drawPath(pencil);
            break;
        }
        case Glyph::remove:
            painter.drawLine(12, 18, 52, 18);
            painter.drawLine(26, 18, 28, 10);
            painter.drawLine(38, 18, 36, 10);
            painter.drawRoundedRect(QRectF(18, 18, 28, 36), 3, 3);
            break;
        case Glyph::terminal:
            painter.drawRoundedRect(QRectF(6, 10, 52, 44), 6, 6);
            painter.drawPolyline(QPolygonF({QPointF(16, 24), QPointF(26, 32), QPointF(16, 40)}));
            painter.drawLine(30, 42, 44, 42);
            break;
    }
    return QIcon(pixmap);
}

// The desktop theme's icon, its symbolic variant, or a drawn stand-in.
QIcon themeIcon(const char* name, Glyph glyph, const QColor& color) {
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    if (icon.isNull()) icon = QIcon::fromTheme(QString::fromLatin1(name) + "-symbolic");
    return icon.isNull() ? drawnIcon(glyph, color) : icon;
}

QFont pixelFont(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QLabel* label(const QString& text, const QFont& font) {
    auto* result = new QLabel(text);
    result->setFont(font);
    result->setTextFormat(Qt::PlainText);
    return result;
}

// A bordered, rounded card inset 16 points left and right and 2 at the top and bottom.
QWidget* inCard(QFrame* card, QWidget* parent) {
    auto* outer = new QWidget(parent);
    auto* layout = new QVBoxLayout(outer);
    layout->setContentsMargins(16, 2, 16, 2);
    layout->addWidget(card);
    return outer;
}

QFrame* card(const char* name, int border, int radius) {
    auto* frame = new QFrame;
    frame->setObjectName(name);
    frame->setStyleSheet(QString("QFrame#%1 { border: %2px solid palette(mid); border-radius: %3px; }")
                             .arg(name)
                             .arg(border)
                             .arg(radius));
    return frame;
}

constexpr const char* rowIndexProperty = "runCommandIndex";

}  // namespace

RunCommandsWindowController::RunCommandsWindowController(QObject* parent) : QObject(parent) {
    window_ = new QMainWindow;
    window_->setWindowTitle(tr("Run Commands"));
    window_->setFixedSize(windowWidth, windowHeight);
    setupToolbar();
    setupUI();
    loadCommands();
}

RunCommandsWindowController::~RunCommandsWindowController() { delete window_; }

void RunCommandsWindowController::showWindow() {
    loadCommands();
    if (!window_->isVisible()) {
        // Opened first where the user is; again where it was left, but never partly off screen.
        if (std::exchange(placed_, true)) {
            keepOnScreen(*window_);
        } else {
            centreOnScreen(*window_);
        }
    }
    showInFront(*window_);
}

// ---- Building

void RunCommandsWindowController::setupToolbar() {
    auto* toolbar = new QToolBar(tr("Run Commands"), window_);
    toolbar->setObjectName("RunCommandsToolbar");
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->toggleViewAction()->setEnabled(false);
    window_->setContextMenuPolicy(Qt::NoContextMenu);
    addAction_ = toolbar->addAction(themeIcon("list-add", Glyph::add, window_->palette().color(QPalette::ButtonText)),
                                    tr("Add"));
    addAction_->setObjectName("AddCommand");
    addAction_->setToolTip(tr("Add a new command"));
    connect(addAction_, &QAction::triggered, this, [this] { addCommand(); });
    window_->addToolBar(Qt::TopToolBarArea, toolbar);
}

void RunCommandsWindowController::setupUI() {
    auto* content = new QWidget(window_);
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(24, 16, 24, 0);
    outer->setSpacing(16);

    scrollView_ = new QScrollArea;
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setWidgetResizable(true);
    scrollView_->viewport()->setAutoFillBackground(false);
    list_ = new QWidget;
    list_->setAutoFillBackground(false);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 16);
    listLayout_->setSpacing(8);
    listLayout_->addStretch(1);
    scrollView_->setWidget(list_);

    emptyStateView_ = createEmptyStateView();
    emptyStateView_->hide();
    outer->addWidget(scrollView_);
    outer->addWidget(emptyStateView_);
    window_->setCentralWidget(content);

    formContainer_ = createFormContainer();
    formContainer_->hide();
}

QWidget* RunCommandsWindowController::createFormContainer() {
    auto* frame = card("commandForm", 1, 8);
    frame->setFixedHeight(162);
    auto* form = new QVBoxLayout(frame);
    form->setContentsMargins(16, 16, 16, 16);
    form->setSpacing(8);

    const auto group = [&](const QString& title, const QString& placeholder, const char* name) {
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        box->addWidget(label(title, pixelFont(13, QFont::Medium)));
        auto* field = new QLineEdit;
        field->setObjectName(name);
        field->setPlaceholderText(placeholder);
        field->setFixedHeight(22 + 4);
        box->addWidget(field);
        form->addLayout(box);
        // Return in either field saves, as the form's default button does.
        connect(field, &QLineEdit::returnPressed, this, [this] { saveCommand(); });
        connect(field, &QLineEdit::textChanged, this, [this] {
            if (isFormFilled()) invalidNote_->hide();
        });
        return field;
    };
    nameField_ = group(tr("Name"), tr("Enter command name"), "nameField");
    commandField_ = group(tr("Command"), tr("Enter shell command"), "commandField");
    QWidget::setTabOrder(nameField_, commandField_);
    form->addSpacing(2);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Said here, not in an alert, after a save with a blank field; gone once both are filled.
    invalidNote_ = label(tr("Command name and command cannot be empty."), pixelFont(12));
    invalidNote_->setObjectName("invalidNote");
    style::setTextColor(invalidNote_, style::red());
    invalidNote_->hide();
    buttons->addWidget(invalidNote_);
    buttons->addStretch(1);
    cancelButton_ = new QPushButton(tr("Cancel"));
    saveButton_ = new QPushButton(tr("Save"));
    saveButton_->setDefault(true);
    style::applyButtonStyle(saveButton_, style::ButtonStyle::prominent);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelEditing(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { saveCommand(); });
    buttons->addWidget(cancelButton_);
    buttons->addWidget(saveButton_);
    form->addLayout(buttons);
    return inCard(frame, list_);
}

QWidget* RunCommandsWindowController::createEmptyStateView() {
    auto* view = new QWidget;
    view->setMinimumHeight(200);
    auto* outer = new QVBoxLayout(view);
    outer->setContentsMargins(20, 0, 20, 0);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(12);

    const QPalette palette = window_->palette();
    const QColor secondary = style::secondaryText(palette);
    auto* image = new QLabel;
    image->setObjectName("emptyStateImage");
    image->setAlignment(Qt::AlignHCenter);
    image->setPixmap(themeIcon("utilities-terminal", Glyph::terminal, secondary).pixmap(48, 48));
    image->setAccessibleName(tr("Terminal"));
    stack->addWidget(image);

    auto* title = label(tr("No commands configured yet"), pixelFont(15, QFont::Medium));
    title->setAlignment(Qt::AlignHCenter);
    style::setTextColor(title, secondary);
    stack->addWidget(title);

    auto* detail = label(tr("Add your first command to execute it remotely from other devices"), pixelFont(13));
    detail->setAlignment(Qt::AlignHCenter);
    detail->setWordWrap(true);
    // Wrapped at 300 points; a layout would otherwise give the label one line's height.
    detail->setFixedWidth(300);
    detail->setMinimumHeight(detail->heightForWidth(300));
    style::setTextColor(detail, style::withAlpha(secondary, 0.75));
    stack->addWidget(detail, 0, Qt::AlignHCenter);

    outer->addStretch(1);
    outer->addLayout(stack);
    outer->addStretch(1);
    return view;
}

QWidget* RunCommandsWindowController::createCommandItemView(const RunCommand& command, int index) {
    auto* frame = card("commandCard", 1, 6);
    frame->setMinimumHeight(60);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(16, 12, 12, 12);
    row->setSpacing(12);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* name = new ElidedLabel;
    name->setObjectName("commandName");
    name->setFont(pixelFont(14, QFont::Medium));
    name->setText(QString::fromStdString(command.name));
    auto* line = new ElidedLabel;
    line->setObjectName("commandLine");
    line->setFont(pixelFont(12));
    line->setText(QString::fromStdString(command.command));
    style::setTextColor(line, style::secondaryText(window_->palette()));
    texts->addWidget(name);
    texts->addWidget(line);
    row->addLayout(texts, 1);

    const auto button = [&](const char* icon, Glyph glyph, const QColor& tint, const QString& tip, const char* name) {
        auto* result = new QToolButton;
        result->setObjectName(name);
        result->setAutoRaise(true);
        result->setIcon(themeIcon(icon, glyph, tint));
        result->setIconSize(QSize(16, 16));
        result->setToolTip(tip);
        result->setProperty(rowIndexProperty, index);
        row->addWidget(result, 0, Qt::AlignVCenter);
        return result;
    };
    auto* edit = button("document-edit", Glyph::edit, style::accent(window_->palette()), tr("Edit command"),
                        "editButton");
    edit->setAccessibleName(tr("Edit"));
    auto* remove = button("edit-delete", Glyph::remove, style::red(), tr("Delete command"), "deleteButton");
    remove->setAccessibleName(tr("Delete"));
    connect(edit, &QToolButton::clicked, this, [this, index] { editCommand(index); });
    connect(remove, &QToolButton::clicked, this, [this, index] { removeCommand(index); });

    auto* view = inCard(frame, list_);
    view->setProperty(rowIndexProperty, index);
    return view;
}

// ---- Loading and the list

void RunCommandsWindowController::loadCommands() {
    auto delegate = delegate_.lock();
    commands_ = delegate ? delegate->getLocalCommands().value_or(std::vector<RunCommand>{}) : std::vector<RunCommand>{};
    updateUI();
}

void RunCommandsWindowController::updateUI() {
    takeFormOut();
    while (listLayout_->count() > 1) {
        QWidget* view = listLayout_->itemAt(0)->widget();
        listLayout_->removeWidget(view);
        view->hide();
        // A card's own delete button may be what asked for this rebuild.
        view->deleteLater();
    }
    // The form is no longer in the window, so no editing goes on: a later Cancel or Add must
    // not put a card in twice, nor an index point at another command after a deletion.
    clearEditingState();
    showList(!commands_.empty());
    for (int index = 0; index < static_cast<int>(commands_.size()); ++index) {
        listLayout_->insertWidget(index, createCommandItemView(commands_[static_cast<std::size_t>(index)], index));
    }
    list_->adjustSize();
    scrollView_->verticalScrollBar()->setValue(0);
}

int RunCommandsWindowController::listViewCount() const { return listLayout_->count() - 1; }

int RunCommandsWindowController::formPosition() const { return listLayout_->indexOf(formContainer_); }

QWidget* RunCommandsWindowController::rowAt(int position) const {
    if (position < 0 || position >= listViewCount()) return nullptr;
    QWidget* view = listLayout_->itemAt(position)->widget();
    return view == formContainer_ ? nullptr : view;
}

QToolButton* RunCommandsWindowController::editButton(int position) const {
    auto* row = rowAt(position);
    return row ? row->findChild<QToolButton*>("editButton") : nullptr;
}

QToolButton* RunCommandsWindowController::deleteButton(int position) const {
    auto* row = rowAt(position);
    return row ? row->findChild<QToolButton*>("deleteButton") : nullptr;
}

bool RunCommandsWindowController::isInvalidNoteShown() const { return !invalidNote_->isHidden(); }

bool RunCommandsWindowController::isFormFilled() const {
    // Trimming only decides emptiness: what was typed is stored as typed.
    return !nameField_->text().trimmed().isEmpty() && !commandField_->text().trimmed().isEmpty();
}

bool RunCommandsWindowController::isEmptyStateShown() const { return !emptyStateView_->isHidden(); }

void RunCommandsWindowController::showList(bool show) {
    scrollView_->setVisible(show);
    emptyStateView_->setVisible(!show);
}

void RunCommandsWindowController::takeFormOut() {
    if (listLayout_->indexOf(formContainer_) >= 0) listLayout_->removeWidget(formContainer_);
    formContainer_->hide();
}

void RunCommandsWindowController::placeForm(int position) {
    takeFormOut();
    listLayout_->insertWidget(std::min(position, listViewCount()), formContainer_);
    formContainer_->show();
}

void RunCommandsWindowController::finishPlacingForm() {
    invalidNote_->hide();
    list_->adjustSize();
    scrollView_->ensureWidgetVisible(formContainer_);
    nameField_->setFocus(Qt::OtherFocusReason);
}

void RunCommandsWindowController::clearEditingState() {
    selectedCommandIndex_.reset();
    isEditingNewCommand_ = false;
}

// ---- The user's steps

void RunCommandsWindowController::addCommand() {
    if (selectedCommandIndex_ || isEditingNewCommand_) cancelEditing();
    nameField_->clear();
    commandField_->clear();
    isEditingNewCommand_ = true;
    selectedCommandIndex_.reset();
    showList(true);
    placeForm(listViewCount());
    finishPlacingForm();
}

void RunCommandsWindowController::editCommand(int index) {
    if (index < 0 || index >= static_cast<int>(commands_.size())) return;
    // Another command's form puts its card back; a form for a new command just moves.
    if (selectedCommandIndex_) cancelEditing();
    takeFormOut();
    selectedCommandIndex_ = index;
    isEditingNewCommand_ = false;
    const auto& command = commands_[static_cast<std::size_t>(index)];
    nameField_->setText(QString::fromStdString(command.name));
    commandField_->setText(QString::fromStdString(command.command));
    showList(true);
    if (QWidget* row = rowAt(index)) {
        listLayout_->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    placeForm(index);
    finishPlacingForm();
}

void RunCommandsWindowController::removeCommand(int index) {
    if (index < 0 || index >= static_cast<int>(commands_.size())) return;
    commands_.erase(commands_.begin() + index);
    updateUI();
    if (auto delegate = delegate_.lock()) delegate->saveLocalCommands(commands_);
}

void RunCommandsWindowController::saveCommand() {
    if (!selectedCommandIndex_ && !isEditingNewCommand_) return;
    if (!isFormFilled()) {
        invalidNote_->show();
        (nameField_->text().trimmed().isEmpty() ? nameField_ : commandField_)->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QString name = nameField_->text();
    const QString line = commandField_->text();
    takeFormOut();
    if (isEditingNewCommand_) {
        commands_.push_back({QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(),
                             name.toStdString(), line.toStdString()});
    } else if (*selectedCommandIndex_ < static_cast<int>(commands_.size())) {
        auto& command = commands_[static_cast<std::size_t>(*selectedCommandIndex_)];
        command.name = name.toStdString();
        command.command = line.toStdString();
    }
    clearEditingState();
    updateUI();
    if (auto delegate = delegate_.lock()) delegate->saveLocalCommands(commands_);
}

void RunCommandsWindowController::cancelEditing() {
    takeFormOut();
    if (selectedCommandIndex_ && *selectedCommandIndex_ < static_cast<int>(commands_.size())) {
        const int index = *selectedCommandIndex_;
        listLayout_->insertWidget(std::min(index, listViewCount()),
                                  createCommandItemView(commands_[static_cast<std::size_t>(index)], index));
    }
    clearEditingState();
    showList(!commands_.empty());
    list_->adjustSize();
}

}  // namespace orbilane
