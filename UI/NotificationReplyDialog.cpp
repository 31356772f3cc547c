#include "Platform/FreedesktopNotificationCenter.h"
#include "UI/NotificationReplyDialog.h"
#include "UI/Views/WindowPlacement.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orbilane {

namespace {
constexpr std::size_t maxShownBytes = 2000;
}

NotificationReplyDialog::NotificationReplyDialog(const UserNotificationRequest& request,
                                                 const UserNotificationAction& action, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QString::fromStdString(FreedesktopNotificationCenter::displayText(request.title, 200)));
    auto* layout = new QVBoxLayout(this);
    std::string shown = request.subtitle.empty() ? request.body : request.subtitle + "\n" + request.body;
    auto* text = new QLabel(QString::fromStdString(FreedesktopNotificationCenter::displayText(shown, maxShownBytes)));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text);
    field_ = new QLineEdit;
    field_->setPlaceholderText(QString::fromStdString(action.textInputPlaceholder));
    layout->addWidget(field_);
    auto* buttons = new QDialogButtonBox;
    send_ = buttons->addButton(
        QString::fromStdString(action.textInputButtonTitle.empty() ? "Send" : action.textInputButtonTitle),
        QDialogButtonBox::AcceptRole);
    send_->setDefault(true);
    send_->setEnabled(false);
    buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(field_, &QLineEdit::textChanged, this,
            [this](const QString& typed) { send_->setEnabled(!typed.trimmed().isEmpty()); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    setMinimumWidth(360);
}

void QtNotificationReplyPrompt::promptForReply(const UserNotificationRequest& request,
                                                const UserNotificationAction& action,
                                                std::function<void(std::optional<std::string>)> done) {
    auto* dialog = new NotificationReplyDialog(request, action);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
        if (!done) return;
        if (result == QDialog::Accepted) {
            done(dialog->field()->text().toStdString());
        } else {
            done(std::nullopt);
        }
    });
    showInFront(*dialog);
}

}  // namespace orbilane
