// The listener thread: starts the server proper (working folder, plug-ins, the other worker
// threads), listens on the run's port and accepts clients, and empties the lists when the
// server stops.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/globals.h"
#include "core/server_threads.h"
#include "core/sockets.h"
#include "host/loader.h"
#include "log/log_file.h"
#include "platform/registry.h"

namespace {

const int kAcceptRetryPauseMs = 100;

// Waits for a peer on the listening socket (or the stop event) and accepts it.
void AcceptLoop(int listenFd) {
    while (sockServer.load() != -1 && !hStopEvent.IsSet()) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {hStopEvent.Fd(), POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            hStopEvent.Wait(kAcceptRetryPauseMs);
            continue;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents) hStopEvent.Wait(kAcceptRetryPauseMs);  // shut down or failed
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                hStopEvent.Wait(kAcceptRetryPauseMs);  // e.g. out of descriptors
            continue;
        }
        AddAcceptedClient(fd, &peer);
    }
}

}  // namespace

unsigned ThreadWinServer(void* arg) {
    ServerRun* run = static_cast<ServerRun*>(arg);
    if (!run || !run->messages) {
        theLog.WriteLine("ThreadWinServer: started without settings and message handler");
        SetListenFailed();
        return 0;
    }
    const std::string& home = run->settings.home;
    if (!home.empty() && chdir(home.c_str()) != 0)
        theLog.WriteLine("home: cannot change to %s (%d)", home.c_str(), errno);

    // Armed before the first load, so that a device added after that load wakes the
    // registry watcher, which watches with it until the listener ends.
    reg::KeyWatch productWatch(kProductKey, true, reg::Filter::Names);
    LoadDrivers();

    wthRegistry.Start(&productWatch);
    wthComms.Start(run);
    wthWinRemote.Start(run);

    int listenFd = -1;
    if (run->settings.Port < 0 || run->settings.Port > kMaxPort) {
        // Never wrapped into another port: handled as a listening socket that cannot be made.
        SocketError(1, false, nullptr, "Port %u is out of range (0 to %d): no client is served",
                    static_cast<unsigned>(run->settings.Port), kMaxPort);
    } else {
        listenFd = ListenTcp("0.0.0.0", std::to_string(run->settings.Port).c_str());
    }
    if (listenFd >= 0) {
        sockServer.store(listenFd);
        if (hStopEvent.IsSet()) {
            // Salir came before the socket existed: it must not serve anyone.
            int expected = listenFd;
            sockServer.compare_exchange_strong(expected, -1);
        } else {
            WakePump();
            NotifyListening(LocalPort(listenFd));
            AcceptLoop(listenFd);
        }
    } else {
        SetListenFailed();
        hStopEvent.Wait(-1);  // no client is ever accepted; the server runs until stopped
    }

    wthWinRemote.Wait();
    wthComms.Wait();
    wthRegistry.Wait();
    if (listenFd >= 0) {
        int expected = listenFd;
        sockServer.compare_exchange_strong(expected, -1);
        close(listenFd);
    }

    theLog.WriteLine("ThreadWinServer::About to remove lstVELTClient & lstVELTDriver");
    lstVELTClient.DeleteAll();
    lstVELTDriver.DeleteAll();
    return 0;
}
