/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call of `stop` on the Qt event loop through a pipe: the
 * handler writes one byte, and a QSocketNotifier on the read end wakes the loop, which empties the
 * pipe and calls stop.
 */
#include "platform/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace rideze {

namespace {

// Written by the signal handler, read by the event loop: the only thing a handler may do.
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    // write can change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_stopPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void OnStopSignals(std::function<void()> stop) {
    // Only the first successful call installs anything; later calls, or a failed pipe2, do
    // nothing.
    if (g_stopPipe[0] >= 0 || ::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    auto* notifier =
        new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [stop = std::move(stop)] {
        char bytes[16];
        // Emptying every queued byte makes several signals in a row end in one stop call.
        while (::read(g_stopPipe[0], bytes, sizeof bytes) > 0) {
        }
        stop();
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace rideze
