#include "Platform/FreedesktopNotificationCenter.h"
#include "UI/DesktopNotifications.h"

#include "Platform/Log.h"
#include "UI/NotificationReplyDialog.h"

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

namespace orbilane {

std::optional<NotificationImage> decodeNotificationImage(const std::filesystem::path& path) {
    QImageReader reader(QString::fromStdString(path.string()));
    const QSize size = reader.size();
    if (!size.isValid() || static_cast<long long>(size.width()) * size.height() > maxDecodedPixels) {
        return std::nullopt;
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (image.width() > maxNotificationImageSide || image.height() > maxNotificationImageSide) {
        image = image.scaled(maxNotificationImageSide, maxNotificationImageSide, Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
    }
    image = image.convertToFormat(QImage::Format_RGBA8888);
    NotificationImage pixels;
    pixels.width = image.width();
    pixels.height = image.height();
    pixels.rowstride = static_cast<std::int32_t>(image.bytesPerLine());
    pixels.hasAlpha = true;
    pixels.bitsPerSample = 8;
    pixels.channels = 4;
    pixels.data.assign(reinterpret_cast<const char*>(image.constBits()), static_cast<std::size_t>(image.sizeInBytes()));
    return pixels;
}

std::shared_ptr<FreedesktopNotificationCenter> makeDesktopNotificationCenter(std::shared_ptr<DBusConnection> connection,
                                                                             std::shared_ptr<MainQueue> callbackQueue) {
    if (!connection) {
        auto opened = DBusConnection::openSessionBus();
        if (opened) {
            connection = std::move(opened).value();
        } else {
            Logger::ui().error("No session bus for notifications: {}", opened.error().describe());
        }
    }
    FreedesktopNotificationCenter::Options options;
    options.connection = std::move(connection);
    options.callbackQueue = std::move(callbackQueue);
    options.desktopEntry = "org.zentrovia.Orbilane";
    options.decodeImage = decodeNotificationImage;
    options.replyPrompt = std::make_shared<QtNotificationReplyPrompt>();
    auto center = FreedesktopNotificationCenter::create(std::move(options));
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        center->setApplicationActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
        QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                         [weak = std::weak_ptr<FreedesktopNotificationCenter>(center)](Qt::ApplicationState state) {
                             if (auto center = weak.lock()) center->setApplicationActive(state == Qt::ApplicationActive);
                         });
    }
    return center;
}

}  // namespace orbilane
