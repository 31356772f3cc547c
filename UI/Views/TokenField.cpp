#include "UI/Views/TokenField.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QStringListModel>
#include <QToolButton>

#include <nlohmann/json.hpp>

namespace orbilane {

namespace {

QString plainActionText(const std::string& text) {
    // An ampersand would mark a mnemonic; names are shown as they are.
    return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

constexpr int spacing = 4;

}  // namespace

TokenField::TokenField(SendMessageModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      edit_(new QLineEdit(this)),
      completer_(new QCompleter(this)),
      completions_(new QStringListModel(this)) {
    setFocusProxy(edit_);
    setAttribute(Qt::WA_StyledBackground);
    edit_->setFrame(false);
    edit_->setAccessibleName(tr("To"));
    completer_->setModel(completions_);
    // The address book filters; the popup shows its list unchanged.
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer_->setWidget(edit_);
    edit_->installEventFilter(this);
    connect(edit_, &QLineEdit::textEdited, this, &TokenField::updateCompletions);
    connect(completer_, QOverload<const QString&>::of(&QCompleter::activated), this, [this](const QString& text) {
        edit_->setText(text);
        commitText();
    });
    refresh();
}

void TokenField::updateCompletions(const QString& text) {
    QStringList list;
    for (const auto& completion : model_.completions(text.toStdString())) list << QString::fromStdString(completion);
    completions_->setStringList(list);
    if (list.isEmpty()) {
        completer_->popup()->hide();
        return;
    }
    completer_->complete();
    // Nothing preselected: Return keeps what was typed.
    completer_->popup()->setCurrentIndex(QModelIndex());
}

void TokenField::commitText() {
    const std::string text = edit_->text().trimmed().toStdString();
    completer_->popup()->hide();
    edit_->clear();
    if (text.empty()) return;
    addTokens({model_.tokenForEditing(text)});
}

void TokenField::addTokens(std::vector<RecipientToken> tokens) {
    if (tokens.empty()) return;
    for (auto& token : tokens) model_.tokens.push_back(std::move(token));
    refresh();
    emit tokensChanged();
}

void TokenField::removeToken(std::size_t index) {
    if (index >= model_.tokens.size()) return;
    model_.tokens.erase(model_.tokens.begin() + static_cast<std::ptrdiff_t>(index));
    refresh();
    emit tokensChanged();
}

void TokenField::refresh() {
    for (auto* chip : chips_) chip->deleteLater();
    chips_.clear();
    for (std::size_t i = 0; i < model_.tokens.size(); ++i) {
        const RecipientToken& token = model_.tokens[i];
        auto* chip = new QToolButton(this);
        chip->setText(plainActionText(SendMessageModel::displayString(token)));
        // Tool tips guess at markup: escaped, a name or number stays text.
        chip->setToolTip(QStringLiteral("<p style='white-space:pre'>%1</p>")
                             .arg(QString::fromStdString(SendMessageModel::editingString(token)).toHtmlEscaped()));
        chip->setFocusPolicy(Qt::NoFocus);
        chip->setProperty("contactToken", std::holds_alternative<std::shared_ptr<ContactPhoneNumber>>(token));
        chip->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid palette(mid); border-radius: 9px;"
                                           " padding: 1px 8px; background: palette(alternate-base); }"));
        chip->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(chip, &QToolButton::clicked, this, [this, i, chip] {
            if (QMenu* menu = numberMenu(i)) {
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(chip->mapToGlobal(QPoint(0, chip->height())));
            }
        });
        connect(chip, &QWidget::customContextMenuRequested, this, [this, i, chip](const QPoint& at) {
            auto* menu = new QMenu(this);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->addAction(tr("Copy"), this, [this, i] {
                if (i < model_.tokens.size()) copyTokens({model_.tokens[i]});
            });
            menu->addAction(tr("Remove"), this, [this, i] { removeToken(i); });
            menu->popup(chip->mapToGlobal(at));
        });
        chip->show();
        chips_.push_back(chip);
    }
    layoutChips();
}

QMenu* TokenField::numberMenu(std::size_t index) {
    if (index >= model_.tokens.size() || !SendMessageModel::hasMenu(model_.tokens[index])) return nullptr;
    const auto& token = std::get<std::shared_ptr<ContactPhoneNumber>>(model_.tokens[index]);
    auto* menu = new QMenu(this);
    for (const auto& item : SendMessageModel::menu(*token)) {
        QString text = plainActionText(item.title);
        if (!item.keyEquivalent.empty()) text += QLatin1Char('\t') + QString::fromStdString(item.keyEquivalent);
        QAction* action = menu->addAction(text);
        action->setCheckable(true);
        action->setChecked(item.checked);
        action->setData(static_cast<qulonglong>(item.tag));
        connect(action, &QAction::triggered, this, [this, index, tag = item.tag] {
            if (model_.selectPhone(index, tag)) {
                refresh();
                emit tokensChanged();
            }
        });
    }
    menu->installEventFilter(this);
    return menu;
}

void TokenField::copyTokens(const std::vector<RecipientToken>& tokens) const {
    if (tokens.empty()) return;
    QApplication::clipboard()->setMimeData(mimeData(tokens));
}

void TokenField::pasteTokens() {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data) return;
    addTokens(tokensFrom(*data));
}

QMimeData* TokenField::mimeData(const std::vector<RecipientToken>& tokens) {
    auto* data = new QMimeData;
    nlohmann::json items = nlohmann::json::array();
    QStringList lines;
    for (const auto& item : SendMessageModel::copy(tokens)) {
        items.push_back(item.contactPhoneNumber ? nlohmann::json(*item.contactPhoneNumber) : nlohmann::json());
        lines << QString::fromStdString(item.text);
    }
    data->setData(QString::fromLatin1(ContactPhoneNumber::pboardType),
                  QByteArray::fromStdString(items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    data->setText(lines.join(QLatin1Char('\n')));
    return data;
}

std::vector<RecipientToken> TokenField::tokensFrom(const QMimeData& data) const {
    std::vector<SendMessageModel::ClipboardItem> items;
    const QStringList lines = data.text().split(QLatin1Char('\n'));
    const QString format = QString::fromLatin1(ContactPhoneNumber::pboardType);
    if (data.hasFormat(format)) {
        const auto parsed = nlohmann::json::parse(data.data(format).toStdString(), nullptr, false);
        if (parsed.is_array() && static_cast<qsizetype>(parsed.size()) == lines.size()) {
            for (std::size_t i = 0; i < parsed.size(); ++i) {
                SendMessageModel::ClipboardItem item;
                if (parsed[i].is_string()) item.contactPhoneNumber = parsed[i].get<std::string>();
                item.text = lines[static_cast<qsizetype>(i)].toStdString();
                items.push_back(std::move(item));
            }
            return model_.paste(items);
        }
    }
    for (const QString& line : lines) {
        const QString text = line.trimmed();
        if (!text.isEmpty()) items.push_back({std::nullopt, text.toStdString()});
    }
    return model_.paste(items);
}

bool TokenField::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (auto* menu = qobject_cast<QMenu*>(watched)) {
        // Keys 1 … 9 and 0 choose the first ten numbers.
        if (key->modifiers() == Qt::NoModifier && key->key() >= Qt::Key_0 && key->key() <= Qt::Key_9) {
            const int digit = key->key() - Qt::Key_0;
            const qulonglong tag = digit == 0 ? 9 : static_cast<qulonglong>(digit - 1);
            for (QAction* action : menu->actions()) {
                if (action->data().toULongLong() == tag) {
                    menu->close();
                    action->trigger();
                    return true;
                }
            }
        }
        return false;
    }
    if (watched != edit_) return false;
    const bool empty = edit_->text().isEmpty();
    if (key->matches(QKeySequence::Paste)) {
        pasteTokens();
        return true;
    }
    if (key->matches(QKeySequence::Copy) && empty && !model_.tokens.empty()) {
        copyTokens(model_.tokens);
        return true;
    }
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Comma:
        case Qt::Key_Semicolon:
        case Qt::Key_Tab:
            if (empty) return key->key() == Qt::Key_Comma || key->key() == Qt::Key_Semicolon;
            if (completer_->popup()->isVisible() && completer_->popup()->currentIndex().isValid()) return false;
            commitText();
            return true;
        case Qt::Key_Backspace:
            if (empty && !model_.tokens.empty()) {
                removeToken(model_.tokens.size() - 1);
                return true;
            }
            return false;
        default: return false;
    }
}

void TokenField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChips();
}

void TokenField::layoutChips() {
    const int width = std::max(this->width(), 120);
    int x = spacing;
    int y = spacing;
    int rowHeight = edit_->sizeHint().height();
    for (auto* chip : chips_) {
        const QSize size = chip->sizeHint().boundedTo(QSize(width - 2 * spacing, 1000));
        if (x > spacing && x + size.width() > width - spacing) {
            x = spacing;
            y += rowHeight + spacing;
        }
        chip->setGeometry(x, y + (rowHeight - size.height()) / 2, size.width(), size.height());
        x += size.width() + spacing;
    }
    const int editWidth = std::max(80, width - x - spacing);
    if (x + editWidth > width - spacing + 1 && x > spacing) {
        x = spacing;
        y += rowHeight + spacing;
    }
    edit_->setGeometry(x, y, std::max(80, width - x - spacing), rowHeight);
    setMinimumHeight(y + rowHeight + spacing);
}

}  // namespace orbilane
