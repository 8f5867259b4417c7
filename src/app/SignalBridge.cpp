/*
 * Signal handlers write the signal number as one byte into a socket pair; a notifier reads it in
 * the event loop and emits sessionEnding for SIGTERM and shutdownRequested otherwise.
 */
#include "app/SignalBridge.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}
} // namespace

SignalBridge::SignalBridge(QObject* parent)
    : QObject(parent) {
    // If the pair cannot be made, no handler is installed and the default actions stay.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    notifier = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &SignalBridge::readSignal);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
}

SignalBridge::~SignalBridge() {
    // Default actions come back before the sockets close, so a late signal never writes to a
    // closed descriptor.
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        std::signal(number, SIG_DFL);
    notifier.reset();
    for (int& fd : signalPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void SignalBridge::readSignal() {
    char byte = 0;
    if (::read(signalPipe[1], &byte, 1) != 1) return;
    if (byte == SIGTERM)
        emit sessionEnding();
    else
        emit shutdownRequested();
}
