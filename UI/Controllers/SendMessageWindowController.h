#pragma once
// The SMS compose window: a "To" field of recipient tokens, the message, and Send (also
// Ctrl+Return), enabled only while there is a message and a recipient. One window serves all
// devices; the telephony service installs what Send does, clears the window and shows it.
// Alerts say what was not sent and leave the window as it was. Main thread.

#include "Platform/ContactStore.h"
#include "Services/Telephony/SendMessageModel.h"
#include "Services/Telephony/SmsComposer.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orbilane {

class TokenField;

class SendMessageWindowController final : public QDialog, public SmsComposer {
    Q_OBJECT

public:
    explicit SendMessageWindowController(std::shared_ptr<ContactStore> contacts, QWidget* parent = nullptr);

    // SmsComposer
    void setSendHandler(SendHandler handler) override { sendActionHandler_ = std::move(handler); }
    bool hasSendHandler() const override { return static_cast<bool>(sendActionHandler_); }
    void clear() override;
    // Asks for the address book first when that was never decided.
    void show() override;
    void close() override { QDialog::close(); }
    void alert(const std::string& title, const std::string& text) override;
    std::string messageBody() const override;
    std::vector<std::string> phoneNumbers() const override { return model_.phoneNumbers(); }

    bool isReadyToSend() const;
    // The Send button's action.
    void send();

    SendMessageModel& model() { return model_; }
    TokenField* toInput() const { return toInput_; }
    QPlainTextEdit* bodyInput() const { return bodyInput_; }
    QPushButton* sendButton() const { return sendButton_; }
    // The alert shown last, while it is open.
    QMessageBox* currentAlert() const { return alert_; }

private:
    void updateSendButton();
    void present();

    SendMessageModel model_;
    SendHandler sendActionHandler_;
    TokenField* toInput_;
    QPlainTextEdit* bodyInput_;
    QPushButton* sendButton_;
    QPointer<QMessageBox> alert_;
};

}  // namespace orbilane
