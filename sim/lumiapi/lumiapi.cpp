// The stand-in sensor library libLumiAPI.so: the ten sensor calls, played by the simulation
// in lumi_state.cpp, and its test commands through velt_sim_command and, when
// VELT_SIM_LUMIAPI names a path, a Unix socket.
#include "control_socket.h"
#include "lumi_state.h"

// C linkage keeps the names unmangled, so a program that looks the calls up by name finds them;
// default visibility exports them even in a build that hides symbols by default.
#define LUMI_EXPORT extern "C" __attribute__((visibility("default")))

// The unnamed last int is accepted and ignored, here and in LumiSetOption; dropping it would
// change the signature that callers are built against.
LUMI_EXPORT int LumiQueryNumberDevices(unsigned int* count, int) {
    return lumisim::QueryNumberDevices(count);
}
LUMI_EXPORT int LumiQueryDevice(unsigned int index, unsigned char* record) {
    return lumisim::QueryDevice(index, record);
}
LUMI_EXPORT int LumiInit(unsigned int deviceId, int* handle) {
    return lumisim::Init(deviceId, handle);
}
LUMI_EXPORT int LumiSetOption(int handle, int option, void* value, int) {
    return lumisim::SetOption(handle, option, value);
}
LUMI_EXPORT int LumiGetVersionInfo(int handle, unsigned char* info) {
    return lumisim::GetVersionInfo(handle, info);
}
LUMI_EXPORT int LumiGetDeviceCaps(int handle, unsigned char* caps) {
    return lumisim::GetDeviceCaps(handle, caps);
}
LUMI_EXPORT int LumiGetImageParams(int handle, int* width, int* height, int* bitsPerPixel,
                                   int* dpi) {
    return lumisim::GetImageParams(handle, width, height, bitsPerPixel, dpi);
}
LUMI_EXPORT int LumiCapture(int handle, unsigned char* image, int* spoof,
                            LumiCaptureCallback callback) {
    return lumisim::Capture(handle, image, spoof, callback);
}
LUMI_EXPORT int LumiClose(int handle) {
    return lumisim::Close(handle);
}
LUMI_EXPORT int LumiExit(void) {
    return lumisim::Exit();
}

VELT_SIM_COMMAND_EXPORT(lumisim::Command)

namespace {
// The constructor attribute runs this while the library is being loaded, before the program that
// loads it can make its first call. Nothing in this code calls it by name.
__attribute__((constructor)) void ServeControlSocket() {
    velt_sim::StartControlSocket("lumiapi", lumisim::Command);
}
}  // namespace
