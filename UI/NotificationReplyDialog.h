#pragma once
// A small window that asks for the text of a reply to a notification, for notification servers
// without inline replies: the notification's title and text, a field with the placeholder, and
// the send button the reply field names. Empty text cannot be sent.

#include "Platform/NotificationReplyPrompt.h"

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLineEdit;
class QPushButton;

namespace orbilane {

class NotificationReplyDialog final : public QDialog {
    Q_OBJECT

public:
    NotificationReplyDialog(const UserNotificationRequest& request, const UserNotificationAction& action,
                            QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QPushButton* sendButton() const { return send_; }

private:
    QLineEdit* field_;
    QPushButton* send_;
};

// Opens one dialog per reply; `done` gets the text when sent, none when closed otherwise.
class QtNotificationReplyPrompt final : public NotificationReplyPrompt {
public:
    void promptForReply(const UserNotificationRequest& request, const UserNotificationAction& action,
                        std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace orbilane
