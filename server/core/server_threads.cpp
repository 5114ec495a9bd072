// The thread objects, start and stop routines, shared socket words, wake-up hooks and the
// console thread.
#include "core/server_threads.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "core/globals.h"
#include "core/ready_clients.h"
#include "core/sockets.h"
#include "log/log_file.h"

WThread wthWinServer(ThreadWinServer, nullptr, false);
WThread wthWinRemote(ThreadWinRemote, nullptr, false);
WThread wthDialog(ThreadDialog, nullptr, false);
WThread wthComms(ThreadComms, nullptr, false);
WThread wthRegistry(ThreadRegistry, nullptr, false);
Event hStopEvent(true);
std::atomic<int> sockServer{-1};
std::atomic<int> sockRemote{-1};

namespace {

// Guards the two hooks below, which different threads may set and read; the atomics do without it.
std::mutex hookLock;
std::function<void(int)> listeningNotify;
std::function<void(int)> consoleProcedure;
std::atomic<bool> listenFailed{false};
std::atomic<int> consolePort{0};

void ResponseReady(void*, int deviceId) {
    ready::ResponseSet(deviceId);
}

}  // namespace

void NameServerThreads() {
    wthWinServer.SetName("WTH_WinServer");
    wthWinRemote.SetName("WTH_WinRemote");
    wthDialog.SetName("WTH_Dialog");
    wthComms.SetName("WTH_Comms");
    wthRegistry.SetName("WTH_Registry");
}

// Only the address of run travels to the thread, nothing is copied here. The const_cast is there
// because the thread argument is a plain void*; ThreadComms casts it back to const.
void StartServer(const ServerRun& run) {
    wthWinServer.Start(const_cast<ServerRun*>(&run));
}

void StartConsole(int port) {
    // Stored before the start, so that ThreadDialog finds the port when it loads it.
    consolePort.store(port);
    wthDialog.Start();
}

void Salir() {
    theLog.WriteLine("Server::Salir");
    // The exchange hands the descriptor to one caller only: a second or concurrent call gets -1,
    // skips the shutdown and just sets the event again.
    int fd = sockServer.exchange(-1);
    // Shutting the socket down stops it listening and wakes every wait on it; the listener
    // closes it once no thread can use it any more.
    if (fd != -1) shutdown(fd, SHUT_RDWR);
    hStopEvent.Set();
}

void InstallPumpWakeHooks() {
    VELTClient::SetEnqueueNotify(&ready::Mark);
    VELTDriver::SetResponseNotify(&ResponseReady, nullptr);
}

void SetListeningNotify(std::function<void(int port)> notify) {
    std::lock_guard<std::mutex> g(hookLock);
    listeningNotify = std::move(notify);
}

void NotifyListening(int port) {
    std::function<void(int)> notify;
    {
        // The hook is copied under the lock and called after its release: hookLock is not
        // recursive, so a hook that called SetListeningNotify or HasConsoleProcedure would
        // otherwise deadlock.
        std::lock_guard<std::mutex> g(hookLock);
        notify = listeningNotify;
    }
    if (notify) notify(port);
}

void SetListenFailed() {
    listenFailed.store(true);
}
bool ListenFailed() {
    return listenFailed.load();
}

void SetConsoleProcedure(std::function<void(int port)> console) {
    std::lock_guard<std::mutex> g(hookLock);
    consoleProcedure = std::move(console);
}

bool HasConsoleProcedure() {
    std::lock_guard<std::mutex> g(hookLock);
    return static_cast<bool>(consoleProcedure);
}

unsigned ThreadDialog(void*) {
    std::function<void(int)> console;
    {
        std::lock_guard<std::mutex> g(hookLock);
        console = consoleProcedure;
    }
    if (console) console(consolePort.load());
    // Reached when the console procedure returns, and at once when none is set: either way this
    // thread's end stops the whole server.
    Salir();
    return 0;
}

void AddAcceptedClient(int fd, const void* peerAddress) {
    PrepareClientSocket(fd);
    VELTClient* client = new VELTClient(fd, static_cast<const sockaddr_in*>(peerAddress));
    {
        // Marked while listed for sure: only the pump drops a listed client.
        std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
        if (lstVELTClient.Add(client)) {
            ready::Mark(client);
            return;
        }
    }
    // The list did not take the client, so it is still owned here. It is logged before the delete
    // because GetPeer reads it.
    theLog.WriteLine("Connection from %s closed: the client list is full", client->GetPeer());
    delete client;  // closes the socket
}
