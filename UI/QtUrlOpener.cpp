#include "UI/QtUrlOpener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace orbilane {

bool QtUrlOpener::open(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    return QDesktopServices::openUrl(parsed);
}

}  // namespace orbilane
