#pragma once
// The calls Dactyl makes into the sensor maker's library (libLumiAPI.so), shared by the
// plug-in and the stand-in library. 0 is success for every call that returns a status.
#ifdef __cplusplus
extern "C" {
#endif

// Called by the library during a capture with the finger's presence status; returns 0
// (handled) or -2 (no capture of the caller is running).
typedef int (*LumiPresenceCallback)(int status);
// Called by the library between the stages of a capture.
typedef int (*LumiCaptureCallback)(int stage);

int LumiQueryNumberDevices(unsigned int* count, int reserved);
// Fills the 300-byte record of sensor `index`.
int LumiQueryDevice(unsigned int index, unsigned char* record);
// Opens the sensor the record's first 32-bit value names.
int LumiInit(unsigned int deviceId, int* handle);
// Option 3 takes the presence callback as its value.
int LumiSetOption(int handle, int option, void* value, int size);
int LumiGetVersionInfo(int handle, unsigned char* info);  // 1024 bytes
int LumiGetDeviceCaps(int handle, unsigned char* caps);   // 36 bytes
int LumiGetImageParams(int handle, int* width, int* height, int* bitsPerPixel, int* dpi);
// An 8-bit grey image of width x height bytes, row after row.
int LumiCapture(int handle, unsigned char* image, int* spoof, LumiCaptureCallback callback);
int LumiClose(int handle);
int LumiExit(void);

#ifdef __cplusplus
}
#endif

#define LUMI_RECORD_SIZE 300
#define LUMI_RECORD_SERIAL_OFFSET 40
#define LUMI_VERSION_SIZE 1024
#define LUMI_CAPS_SIZE 36
#define LUMI_CAPS_CALLBACK_OFFSET 32
#define LUMI_OPTION_PRESENCE 3
