// The program's global objects that start-up and the worker threads share, built in this
// order before main runs and destroyed in the reverse order when the process ends. (The
// trace log, the two lists and the log's lock are defined with their classes; their
// construction depends on nothing.)
#include "app/server_app.h"
#include "core/server_threads.h"
#include "service/veltdriver_service.h"

WThread wthWinServer(ThreadWinServer, nullptr, false);
WThread wthWinRemote(ThreadWinRemote, nullptr, false);
WThread wthDialog(ThreadDialog, nullptr, false);
WThread wthComms(ThreadComms, nullptr, false);
WThread wthRegistry(ThreadRegistry, nullptr, false);
CVeltDriverService theService;
CServerApp theApp;
