// A drag source for drop tests, never shipped: a small window in the top left corner of the X
// screen that, when pressed, drags the files named on its command line as a file manager does
// (their file URLs, offering copy or move). Prints {"event":"ready"} with its window's frame
// once it is shown, and {"event":"dragged","action":N} (Qt's drop action, 0 when nobody took
// it) when the drag has ended; then it exits.

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class Source : public QWidget {
public:
    explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {}

protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
        std::printf("{\"event\":\"dragged\",\"action\":%d}\n", static_cast<int>(action));
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QApplication::quit);
    }

private:
    QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i) urls.push_back(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
    Source source(urls);
    source.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    source.setGeometry(0, 0, 120, 120);
    source.show();
    QTimer::singleShot(300, &source, [&source] {
        const QRect frame(source.mapToGlobal(QPoint(0, 0)), source.size());
        std::printf("{\"event\":\"ready\",\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}\n", frame.x(), frame.y(),
                    frame.width(), frame.height());
        std::fflush(stdout);
    });
    return app.exec();
}
