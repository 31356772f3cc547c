#pragma once
// SIGTERM and SIGINT as a Qt signal on the main thread: the handler only writes the signal's
// number to a pipe that the event loop watches, so the program can quit in an orderly way.

#include <QObject>

class QSocketNotifier;

namespace orbilane {

class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one object per process. Null (logged) when the pipe cannot be made.
    static std::unique_ptr<TerminationSignals> install();
    ~TerminationSignals() override;

signals:
    void received(int signalNumber);

private:
    TerminationSignals(int readFd, int writeFd);
    void drain();

    int readFd_;
    int writeFd_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace orbilane
