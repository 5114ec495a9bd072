#pragma once
// The server's worker threads, the stop event and the shared socket words.
//
// Start: StartServer hands the run (settings and message handler) to the listener, which
// works in the run's folder, arms the watch of the registry, loads the plug-ins and hands
// the watch on to the registry watcher and the run to the outbound link and the I/O pump as
// it starts them.
//
// Stop: Salir shuts the listening socket down and sets hStopEvent (manual reset, never
// reset); the outbound link, the I/O pump and the registry watcher end at their next wait;
// the listener waits for those three, then empties the client list and the driver list.
#include <atomic>
#include <functional>

#include "core/server_run.h"
#include "core/wthread.h"
#include "platform/event.h"

extern WThread wthWinServer;  // "WTH_WinServer": ThreadWinServer, the listener
extern WThread wthWinRemote;  // "WTH_WinRemote": ThreadWinRemote, the outbound link
extern WThread wthDialog;     // "WTH_Dialog": ThreadDialog, the test console
extern WThread wthComms;      // "WTH_Comms": ThreadComms, the client I/O pump
extern WThread wthRegistry;   // "WTH_Registry": ThreadRegistry, the registry watcher

// Set only by Salir, never reset.
extern Event hStopEvent;
// The listening socket and the outbound link's socket; -1 when there is none.
extern std::atomic<int> sockServer;
extern std::atomic<int> sockRemote;

// ThreadWinServer, ThreadWinRemote and ThreadComms take the ServerRun as their argument,
// ThreadRegistry the listener's watch of the product key (armed before the first load).
unsigned ThreadWinServer(void* arg);
unsigned ThreadWinRemote(void* arg);
unsigned ThreadDialog(void* arg);
unsigned ThreadComms(void* arg);
unsigned ThreadRegistry(void* arg);

// Starts the listener thread with the run, which must stay alive and unchanged until the
// listener has ended (wthWinServer.Wait()).
void StartServer(const ServerRun& run);
// Starts the console thread; its procedure is given the port (0: the one the listener is
// bound to).
void StartConsole(int port);

// Gives the five thread objects their names.
void NameServerThreads();

// Stops the server: trace line "Server::Salir", the listening socket is shut down (so the
// listener's wait returns and no peer is accepted any more) and hStopEvent is set.
// Harmless when called again; callable from any thread.
void Salir();

// Wakes the I/O pump at once (the listening socket came up). What is waiting for a client
// reaches the pump through ready_clients.h, which wakes it too.
void WakePump();
// Hooks up the pump's marks with the client queues and the plug-in response notification.
void InstallPumpWakeHooks();

// Called by the listener once it listens, with the port it is bound to (debug mode prints
// it). Set before the listener starts.
void SetListeningNotify(std::function<void(int port)> notify);
// True when the listener could not make its listening socket.
bool ListenFailed();
// Used by the listener: it listens on port / it could not listen.
void NotifyListening(int port);
void SetListenFailed();

// The test console's procedure: run with the listening port until the console closes.
// ThreadDialog calls it (and then Salir); without one, debug mode runs without console.
void SetConsoleProcedure(std::function<void(int port)> console);
bool HasConsoleProcedure();

// Builds a client for a freshly accepted peer and adds it to lstVELTClient; a peer that
// finds the list full is closed at once (logged). Used by the listener and the pump.
void AddAcceptedClient(int fd, const void* peerAddress);
