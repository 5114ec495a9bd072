// The program's global objects, built in this order before main runs and destroyed in the
// reverse order when the process ends. (The trace log, the two lists, the log's lock and the
// server's thread objects are defined with their classes; their construction depends on
// nothing.)
#include "app/server_app.h"
#include "service/veltdriver_service.h"

CVeltDriverService theService;
CServerApp theApp;
