#pragma once
// The data of a file dragged out of the browser. Linux has no file promise: the drag offers a
// URI list that is made only when a receiver asks for it, by downloading the file into a
// temporary folder while the event loop keeps running. One download per drag, answered at most
// once under a lock, whatever the download reports afterwards. A dragged folder offers nothing.

#include "Core/Utils/Url.h"
#include "Files/FileError.h"

#include <QMimeData>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orbilane {

class FilePromiseMimeData : public QMimeData {
    Q_OBJECT
public:
    using Answer = std::function<void(std::optional<Url> file, std::optional<FileError> error)>;
    // Starts the download; the answer may come on any thread, and more than once.
    using Download = std::function<void(Answer answer)>;
    // Waits until `answered` holds; by default runs the event loop meanwhile.
    using Wait = std::function<void(const std::function<bool()>& answered)>;

    FilePromiseMimeData(std::string suggestedName, bool isDirectory, Download download);

    const std::string& suggestedName() const { return suggestedName_; }
    void setWait(Wait wait) { wait_ = std::move(wait); }
    // The download's outcome once answered: the local file, or why there is none.
    std::optional<Url> file() const;
    std::optional<FileError> error() const;

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    struct Promise {
        std::mutex mutex;
        bool answered = false;
        std::optional<Url> file;
        std::optional<FileError> error;
    };

    std::string suggestedName_;
    bool isDirectory_;
    Download download_;
    Wait wait_;
    mutable bool requested_ = false;
    std::shared_ptr<Promise> promise_ = std::make_shared<Promise>();
};

}  // namespace orbilane
