#include "UI/PlaceholderWindow.h"

#include <QFont>
#include <QLabel>
#include <QVBoxLayout>

namespace orbilane {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

PlaceholderWindow::PlaceholderWindow(const QString& title, const QString& heading, const QString& sentence,
                                     QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setWindowTitle(title);
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* headingLabel = plainLabel(heading, this);
    QFont font = headingLabel->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    headingLabel->setFont(font);
    layout->addWidget(headingLabel);
    sentence_ = plainLabel(sentence, this);
    layout->addWidget(sentence_);
    detail_ = plainLabel(QString(), this);
    detail_->hide();
    layout->addWidget(detail_);
    layout->addStretch(1);
    resize(480, 220);
}

void PlaceholderWindow::setDetail(const QString& detail) {
    detail_->setText(detail);
    detail_->setVisible(!detail.isEmpty());
}

QString PlaceholderWindow::sentence() const { return sentence_->text(); }
QString PlaceholderWindow::detail() const { return detail_->text(); }

}  // namespace orbilane
