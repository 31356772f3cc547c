#include "UI/Browser/FilePromiseMimeData.h"

#include <QCoreApplication>
#include <QUrl>

namespace orbilane {

namespace {

const QString uriList = QStringLiteral("text/uri-list");

}  // namespace

FilePromiseMimeData::FilePromiseMimeData(std::string suggestedName, bool isDirectory, Download download)
    : suggestedName_(std::move(suggestedName)), isDirectory_(isDirectory), download_(std::move(download)) {
    wait_ = [](const std::function<bool()>& answered) {
        while (!answered()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
}

std::optional<Url> FilePromiseMimeData::file() const {
    std::lock_guard lock(promise_->mutex);
    return promise_->file;
}

std::optional<FileError> FilePromiseMimeData::error() const {
    std::lock_guard lock(promise_->mutex);
    return promise_->error;
}

QStringList FilePromiseMimeData::formats() const {
    if (isDirectory_) return {};
    return {uriList};
}

bool FilePromiseMimeData::hasFormat(const QString& mimeType) const { return formats().contains(mimeType); }

QVariant FilePromiseMimeData::retrieveData(const QString& mimeType, QMetaType type) const {
    Q_UNUSED(type);
    if (isDirectory_ || mimeType != uriList) return {};
    if (!requested_) {
        requested_ = true;
        std::weak_ptr<Promise> weak = promise_;
        download_([weak](std::optional<Url> file, std::optional<FileError> error) {
            auto promise = weak.lock();
            if (!promise) return;
            {
                std::lock_guard lock(promise->mutex);
                if (promise->answered) return;
                promise->answered = true;
                promise->file = std::move(file);
                promise->error = std::move(error);
            }
            // Wakes the waiting event loop.
            if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection);
        });
    }
    auto promise = promise_;
    wait_([promise] {
        std::lock_guard lock(promise->mutex);
        return promise->answered;
    });
    const auto local = file();
    if (!local) return {};
    return QByteArray::fromStdString(local->string()) + "\r\n";
}

}  // namespace orbilane
