// The entry points of the stand-in libICAR.so, and its test-command export.
#include "control_socket.h"
#include "scanner.h"

#define ICAR_EXPORT extern "C" __attribute__((visibility("default")))

ICAR_EXPORT int icarInit(void) {
    return icar_sim::TheScanner().Init();
}

ICAR_EXPORT int icarSetPropertyNumber(int property, double value) {
    return icar_sim::TheScanner().SetPropertyNumber(property, value);
}

ICAR_EXPORT int icarProcessCallback(IcarCallback callback) {
    return icar_sim::TheScanner().ProcessCallback(callback);
}

ICAR_EXPORT int icarProcess(IcarOutput* output) {
    return icar_sim::TheScanner().Process(output);
}

ICAR_EXPORT int icarGetLastError(IcarError* error) {
    return icar_sim::TheScanner().GetLastError(error);
}

ICAR_EXPORT int icarDeleteOutput(IcarOutput* output) {
    return icar_sim::TheScanner().DeleteOutput(output);
}

#ifndef ICAR_SIM_NO_CLEANUP
ICAR_EXPORT int icarCleanup(void) {
    return icar_sim::TheScanner().Cleanup();
}
#endif

// Test commands: velt_sim_command for programs that load the library themselves, and the
// socket named by VELT_SIM_ICAR (when set) for everyone else.
VELT_SIM_COMMAND_EXPORT(icar_sim::Command)

namespace {
__attribute__((constructor)) void StartControl() {
    velt_sim::StartControlSocket("icar", icar_sim::Command);
}
}  // namespace
