#include "UI/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace orbilane {

void QtClipboard::setText(const std::string& text, Sync sync) {
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    if (sync == Sync::doNotSync) data->setData(secretHintFormat, QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

std::optional<std::string> QtClipboard::text() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

bool QtClipboard::isDoNotSync() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    return data && data->data(secretHintFormat) == QByteArrayLiteral("secret");
}

}  // namespace orbilane
