#pragma once
// The recipients field of the SMS compose window: one chip per recipient, then a line edit
// whose text becomes a recipient on Return, Tab, comma or semicolon, or when a completion is
// chosen. Completions come from the address book with none preselected. A chip of a contact
// with several numbers opens a menu of them (keys 1 … 0 choose, a check marks the one in
// use); a chip's context menu copies or removes it. Backspace in the empty line edit removes
// the last chip. Ctrl+C in the empty line edit copies every recipient, Ctrl+V pastes
// recipients: the clipboard carries "org.zentrovia.contactphonenumber" and plain text. Names
// are shown as plain text.

#include "Services/Telephony/SendMessageModel.h"

#include <QWidget>

#include <vector>

class QCompleter;
class QLineEdit;
class QMenu;
class QMimeData;
class QStringListModel;
class QToolButton;

namespace orbilane {

class TokenField final : public QWidget {
    Q_OBJECT

public:
    explicit TokenField(SendMessageModel& model, QWidget* parent = nullptr);

    QLineEdit* lineEdit() const { return edit_; }
    QCompleter* completer() const { return completer_; }
    const std::vector<QToolButton*>& chips() const { return chips_; }

    // Shows the model's tokens again.
    void refresh();
    // The typed text as a recipient; nothing for blank text.
    void commitText();
    // The number menu of the chip at `index`; null when it has none. The caller owns it.
    QMenu* numberMenu(std::size_t index);
    void copyTokens(const std::vector<RecipientToken>& tokens) const;
    void pasteTokens();

    static QMimeData* mimeData(const std::vector<RecipientToken>& tokens);
    std::vector<RecipientToken> tokensFrom(const QMimeData& data) const;

signals:
    void tokensChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateCompletions(const QString& text);
    void addTokens(std::vector<RecipientToken> tokens);
    void removeToken(std::size_t index);
    void layoutChips();

    SendMessageModel& model_;
    QLineEdit* edit_;
    QCompleter* completer_;
    QStringListModel* completions_;
    std::vector<QToolButton*> chips_;
};

}  // namespace orbilane
