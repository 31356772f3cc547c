#include "ScreenshotSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <cstdlib>

namespace orbilane::testing {

bool& screenshotDisplayAvailable() {
    static bool available = false;
    return available;
}

QImage grabFromServer(QWidget& window) {
    window.show();
    window.raise();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) return {};
    // Let the first paint reach the server before reading it back.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(20);
    }
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return {};
    return screen->grabWindow(window.winId()).toImage();
}

std::string saveScreenshot(const QImage& image, const std::string& name) {
    const QString dir = QStringLiteral(ORBILANE_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png");
    image.save(path, "PNG");
    return path.toStdString();
}

double detailShare(const QImage& source) {
    if (source.isNull() || source.width() == 0 || source.height() == 0) return 0;
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) ++counts[line[x]];
    }
    QRgb common = 0;
    int best = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > best) {
            best = it.value();
            common = it.key();
        }
    }
    long long differing = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int distance = std::abs(qRed(pixel) - qRed(common)) + std::abs(qGreen(pixel) - qGreen(common)) +
                                 std::abs(qBlue(pixel) - qBlue(common));
            if (distance > 48) ++differing;
        }
    }
    return static_cast<double>(differing) / (static_cast<double>(image.width()) * image.height());
}

std::string testNameOf(std::string name) {
    for (auto& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace orbilane::testing
