// The entry points of the stand-in libICAR.so, and its test-command export.
#include <algorithm>
#include <cstring>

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

// Test commands: writes the answer (cut to answerSize - 1 bytes, NUL-terminated) and
// returns its full length.
ICAR_EXPORT int icarSimCommand(const char* line, char* answer, int answerSize) {
    const std::string text = icar_sim::Command(line ? line : "");
    if (answer && answerSize > 0) {
        size_t n = std::min(text.size(), static_cast<size_t>(answerSize - 1));
        memcpy(answer, text.data(), n);
        answer[n] = '\0';
    }
    return static_cast<int>(text.size());
}
