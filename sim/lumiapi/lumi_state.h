#pragma once
// The simulated sensors behind the stand-in libLumiAPI.so, and their test commands.
#include <string>

#include "lumi_calls.h"

namespace lumisim {

int QueryNumberDevices(unsigned int* count);
int QueryDevice(unsigned int index, unsigned char* record);
int Init(unsigned int deviceId, int* handle);
int SetOption(int handle, int option, void* value);
int GetVersionInfo(int handle, unsigned char* info);
int GetDeviceCaps(int handle, unsigned char* caps);
int GetImageParams(int handle, int* width, int* height, int* bitsPerPixel, int* dpi);
int Capture(int handle, unsigned char* image, int* spoof, LumiCaptureCallback callback);
int Close(int handle);
int Exit();

// One test command line; the answer begins with "OK" or "ERR".
std::string Command(const std::string& line);

}  // namespace lumisim
