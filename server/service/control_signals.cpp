/*
 * Turns process signals into numeric control codes and hands them to a callback on a dedicated
 * thread. The signals are blocked for normal delivery and read from a signalfd instead, so the
 * callback runs as ordinary code, free of the limits of a signal handler. An eventfd polled beside
 * it lets Stop end the loop. Block the signals before other threads start, since a new thread
 * inherits its creator's mask.
 */
#include "service/control_signals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace {

sigset_t ControlSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGPWR, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
    return set;
}

}  // namespace

void BlockControlSignals() {
    sigset_t set = ControlSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SIGHUP is in the blocked set but has no code here, so Loop reads it and drops it.
uint32_t ControlCodeForSignal(int signo) {
    switch (signo) {
        case SIGTERM:
        case SIGINT:
            return 1;
        case SIGPWR:
            return 5;
        case SIGUSR1:
            return 128;
        case SIGUSR2:
            return 129;
        default:
            return 0;
    }
}

ControlSignalThread::ControlSignalThread(std::function<void(uint32_t)> onControl)
    : onControl_(std::move(onControl)) {}

ControlSignalThread::~ControlSignalThread() {
    Stop();
}

bool ControlSignalThread::Start() {
    if (thread_.joinable()) return true;
    // A signalfd receives only signals that are blocked, and the thread started below inherits
    // this mask.
    BlockControlSignals();
    sigset_t set = ControlSignalSet();
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (signalFd_ < 0) return false;
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        // close may overwrite errno, which is how the caller learns the cause.
        int err = errno;
        close(signalFd_);
        signalFd_ = -1;
        errno = err;
        return false;
    }
    try {
        thread_ = std::thread(&ControlSignalThread::Loop, this);
    } catch (const std::system_error& e) {
        close(signalFd_);
        close(wakeFd_);
        signalFd_ = wakeFd_ = -1;
        errno = e.code().value();
        return false;
    }
    return true;
}

void ControlSignalThread::Stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t n;
        do {
            n = write(wakeFd_, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
        // Must not be reached from onControl_, which runs on the very thread being joined. The
        // descriptors are closed only after the join, so Loop cannot poll a closed or reused one.
        thread_.join();
    }
    if (signalFd_ >= 0) close(signalFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    signalFd_ = wakeFd_ = -1;
}

void ControlSignalThread::Loop() {
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the signal descriptor, so a stop wins over a signal that is ready at the
        // same time.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            ssize_t n = read(signalFd_, &info, sizeof info);
            if (n != static_cast<ssize_t>(sizeof info)) continue;
            uint32_t code = ControlCodeForSignal(static_cast<int>(info.ssi_signo));
            if (code != 0) onControl_(code);
        }
    }
}
