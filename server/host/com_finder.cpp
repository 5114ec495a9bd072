/*
 * Hands the text to ScanDeviceTree and logs a read error, still returning whatever port the scan
 * gave.
 */
#include "host/com_finder.h"

#include "log/log_file.h"
#include "platform/device_tree.h"

int FindComPort(const char* text) {
    if (!text) return -1;
    int readError = 0;
    int port = ScanDeviceTree(text, &readError);
    if (readError != 0)
        theLog.WriteLine("Error: Machine Connection failed, cr= %lx(hex)",
                         static_cast<unsigned long>(readError));
    return port;
}
