#include "UI/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>

namespace orbilane {

QtClipboard::QtClipboard() : context_(std::make_unique<QObject>()) {
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, context_.get(), [this](QClipboard::Mode mode) {
        // Our own writes signal too (at once, inside the call); they are counted there.
        if (mode != QClipboard::Clipboard || ownChange_) return;
        ++count_;
        justCleared_ = false;
        // A copy: the handler may replace itself.
        if (auto handler = onChange_) handler();
    });
}

bool QtClipboard::signalsChanges() const {
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("xcb") || platform == QLatin1String("offscreen");
}

QtClipboard::~QtClipboard() = default;

void QtClipboard::setText(std::string_view text, Sync sync) {
    auto* data = new QMimeData;
    // Kept as the UTF-8 it came in, which is what other programs are given: a Qt string made
    // here would hold a long text twice over (UTF-16). Qt makes one only for who asks for it.
    data->setData(QStringLiteral("text/plain"), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    if (sync == Sync::doNotSync) data->setData(secretHintFormat, QByteArrayLiteral("secret"));
    ownChange_ = true;
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    ownChange_ = false;
    if (!justCleared_) ++count_;
    justCleared_ = false;
}

std::int64_t QtClipboard::clearContents() {
    ownChange_ = true;
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    ownChange_ = false;
    justCleared_ = true;
    return ++count_;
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
