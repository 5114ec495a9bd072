/*
 * Turns each encoder operation into one call of ProgCmd. The named methods choose the command
 * letter and pass through Execute, which fills the member buffers, makes the call and converts the
 * status text to a number. The buffers carry results back as well and are overwritten by the next
 * command, so Read and GetFormat copy theirs out at once.
 */
#include "prog_cmd_library.h"

#include <climits>
#include <cstring>

#include "driver_skeleton.h"
#include "velt/errcode.h"
#include "velt/time_scale.h"

namespace encodix {

namespace {

// Copies an argument into its buffer, cut to the buffer's size less one; an absent or
// empty argument empties the buffer.
template <size_t N>
void Fill(char (&buffer)[N], const char* text) {
    size_t n = text ? strnlen(text, N - 1) : 0;
    if (n) memcpy(buffer, text, n);
    memset(buffer + n, 0, N - n);
}

}  // namespace

// "-12" gives -12, "99999" gives 32767, and "12a" or a lone sign gives -1.
int StatusCodeValue(const char* text, size_t size) {
    size_t n = text ? strnlen(text, size) : 0;
    size_t at = 0;
    bool negative = false;
    if (at < n && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    if (at == n) return -1;
    long value = 0;
    for (; at < n; ++at) {
        if (text[at] < '0' || text[at] > '9') return -1;
        // Once the value passes 32768 further digits are only checked, not added, so a long text
        // cannot overflow. 32768 itself must still be reachable for "-32768" to come out exact.
        if (value <= INT16_MAX + 1L) value = value * 10 + (text[at] - '0');
    }
    if (negative) value = -value;
    if (value > INT16_MAX) return INT16_MAX;
    if (value < INT16_MIN) return INT16_MIN;
    return static_cast<int>(value);
}

ProgCmdLibrary::ProgCmdLibrary(CDriverSkeleton* driver) : owner(driver) {
    if (!library.Open(kFileName, VendorSearch::OwnFolderThenSystem)) {
        loadError = library.Error();
        libraryPath = kFileName;
        status = ERR_CRITICAL_LIBRARY;
        return;
    }
    libraryPath = library.Path();
    if (!library.Bind("ProgCmd", progCmd)) {
        loadError = library.Error();
        library.Close();
        status = ERR_CRITICAL_LIBRARY;
    }
}

int ProgCmdLibrary::Execute(const char* cmd, const char* data, const char* fmt) {
    if (!progCmd) return ERR_CRITICAL_LIBRARY;
    Fill(command, cmd);
    Fill(fieldData, data);
    Fill(format, fmt);
    // Starts zeroed, so a library that writes no status yields an empty text and thus -1, never a
    // false success.
    char statusCode[kStatusCodeSize] = {};
    memset(statusMessage, 0, sizeof statusMessage);
    progCmd(command, fieldData, format, statusCode, statusMessage);
    // The library may leave any of its texts without a terminator.
    command[kCommandSize - 1] = '\0';
    fieldData[kFieldDataSize - 1] = '\0';
    format[kFormatSize - 1] = '\0';
    statusCode[kStatusCodeSize - 1] = '\0';
    statusMessage[kStatusMessageSize - 1] = '\0';
    status = static_cast<int16_t>(StatusCodeValue(statusCode, sizeof statusCode));
    return status;
}

void ProgCmdLibrary::Pace(int ms) {
    if (owner) owner->OperationPause(ScaledMs(ms));
}

int ProgCmdLibrary::SerialPort(int port) {
    return Execute("P", std::to_string(port).c_str(), nullptr);
}

int ProgCmdLibrary::Initialize() {
    int result = Execute("I", nullptr, nullptr);
    // The pause follows a failed command too, and leaves the saved result untouched.
    Pace(5000);
    return result;
}

int ProgCmdLibrary::Read(std::string& out) {
    int result = Execute("R", nullptr, "A");
    if (result == 0) out = fieldData;
    return result;
}

int ProgCmdLibrary::Write(const char* data) {
    return Execute("W", data, "A");
}

int ProgCmdLibrary::Format(const char* fmt) {
    return Execute("F", nullptr, fmt);
}

int ProgCmdLibrary::GetFormat(std::string& out) {
    int result = Execute("G", nullptr, nullptr);
    if (result == 0) out = format;
    return result;
}

int ProgCmdLibrary::SetUpFormat(const char* fmt) {
    int result = Execute("S", nullptr, fmt);
    Pace(15000);
    return result;
}

void ProgCmdLibrary::Keep() {
    // RTLD_NOLOAD finds only a library that is already loaded, and RTLD_NODELETE makes it stay
    // mapped through any later dlclose.
    if (progCmd) dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void ProgCmdLibrary::Unload() {
    // Unbound first, so a later Execute returns ERR_CRITICAL_LIBRARY instead of jumping into freed
    // code.
    progCmd = nullptr;
    library.Close();
}

}  // namespace encodix
