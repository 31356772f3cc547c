#include "UI/Controllers/SendMessageWindowController.h"

#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "UI/Views/TokenField.h"
#include "UI/Views/WindowPlacement.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace orbilane {

SendMessageWindowController::SendMessageWindowController(std::shared_ptr<ContactStore> contacts, QWidget* parent)
    : QDialog(parent),
      model_(std::move(contacts)),
      toInput_(new TokenField(model_, this)),
      bodyInput_(new QPlainTextEdit(this)),
      sendButton_(new QPushButton(tr("Send"), this)) {
    setWindowTitle(tr("New SMS"));
    setObjectName(QStringLiteral("SendMessageWindow"));
    resize(460, 300);

    auto* to = new QLabel(tr("To:"), this);
    to->setBuddy(toInput_);
    auto* header = new QHBoxLayout;
    header->addWidget(to, 0, Qt::AlignTop);
    header->addWidget(toInput_, 1);

    bodyInput_->setPlaceholderText(tr("Text message"));
    bodyInput_->setTabChangesFocus(true);
    bodyInput_->document()->setDocumentMargin(8);
    bodyInput_->setAccessibleName(tr("Message"));

    // Return belongs to the fields; Send is Ctrl+Return or a click.
    sendButton_->setAutoDefault(false);
    sendButton_->setDefault(false);
    sendButton_->setToolTip(tr("Send (Ctrl+Return)"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(sendButton_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(bodyInput_, 1);
    layout->addLayout(buttons);

    for (const auto& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, &SendMessageWindowController::send);
    }
    connect(sendButton_, &QPushButton::clicked, this, &SendMessageWindowController::send);
    connect(toInput_, &TokenField::tokensChanged, this, &SendMessageWindowController::updateSendButton);
    connect(bodyInput_, &QPlainTextEdit::textChanged, this, [this] {
        model_.messageBody = bodyInput_->toPlainText().toStdString();
        updateSendButton();
    });
    updateSendButton();
}

void SendMessageWindowController::clear() {
    model_.clear();
    toInput_->lineEdit()->clear();
    toInput_->refresh();
    bodyInput_->clear();
    updateSendButton();
    toInput_->setFocus();
}

std::string SendMessageWindowController::messageBody() const { return model_.messageBody; }

bool SendMessageWindowController::isReadyToSend() const { return model_.isReadyToSend(); }

void SendMessageWindowController::updateSendButton() { sendButton_->setEnabled(isReadyToSend()); }

void SendMessageWindowController::send() {
    if (!isReadyToSend()) return;
    if (auto handler = sendActionHandler_) handler(*this);
}

void SendMessageWindowController::show() {
    const auto& store = model_.store();
    if (!store || store->authorizationStatus() != ContactAuthorization::notDetermined) {
        present();
        return;
    }
    QPointer<SendMessageWindowController> self(this);
    store->requestAccess([self](bool granted, std::string error) {
        auto queue = MainQueue::main();
        if (!queue) return;
        queue->post([self, granted, error] {
            if (!self) return;
            if (granted) {
                Logger::ui().debug("Contacts access granted");
            } else {
                Logger::ui().debug("Contacts access denied or error: {}", error.empty() ? "nil" : error);
            }
            self->present();
        });
    });
}

void SendMessageWindowController::present() {
    if (!isVisible()) {
        centreOnScreen(*this, QGuiApplication::primaryScreen());
    }
    showInFront(*this);
}

void SendMessageWindowController::alert(const std::string& title, const std::string& text) {
    if (alert_) alert_->close();
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(text),
                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = box;
    box->open();
}

}  // namespace orbilane
