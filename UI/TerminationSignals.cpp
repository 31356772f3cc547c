#include "UI/TerminationSignals.h"

#include "Platform/Log.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace orbilane {

namespace {

volatile sig_atomic_t signalPipe = -1;

extern "C" void onTerminationSignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    if (signalPipe >= 0) (void)!::write(signalPipe, &byte, 1);
    errno = saved;
}

}  // namespace

std::unique_ptr<TerminationSignals> TerminationSignals::install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        Logger::general().error("Cannot watch for termination signals: {}", std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<TerminationSignals> watcher(new TerminationSignals(fds[0], fds[1]));
    signalPipe = fds[1];
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return watcher;
}

TerminationSignals::TerminationSignals(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    signalPipe = -1;
    delete notifier_;
    ::close(readFd_);
    ::close(writeFd_);
}

void TerminationSignals::drain() {
    unsigned char byte = 0;
    while (::read(readFd_, &byte, 1) == 1) {
        Logger::general().notice("Received signal {}; quitting", static_cast<int>(byte));
        emit received(byte);
    }
}

}  // namespace orbilane
