// The entry points of the stand-in libMasterRD.so (all 45 names of the maker's library),
// and its test-command export. The plug-in calls eleven of them; the others fail.
#include <type_traits>

#include "control_socket.h"
#include "masterrd_api.h"
#include "reader_bank.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// in a build that hides symbols by default.
#define MASTERRD_EXPORT extern "C" __attribute__((visibility("default")))

using masterrd_sim::TheBank;

// The port opened here decides which reader the later calls reach; ReaderBank uses their device
// argument for the log and nothing else.
MASTERRD_EXPORT int rf_init_com(int port, long baud) {
    return TheBank().InitCom(port, baud);
}

MASTERRD_EXPORT int rf_ClosePort(void) {
    return TheBank().ClosePort();
}

MASTERRD_EXPORT int rf_light(int device, unsigned char colour) {
    return TheBank().Light(device, colour);
}

MASTERRD_EXPORT int rf_beep(int device, unsigned char time) {
    return TheBank().Beep(device, time);
}

MASTERRD_EXPORT int rf_request(int device, unsigned char mode, unsigned short* cardType) {
    return TheBank().Request(device, mode, cardType);
}

// Four bytes go to uid and their count to length; a null pointer skips that output.
MASTERRD_EXPORT int rf_anticoll(int device, unsigned char bits, unsigned char* uid,
                                unsigned char* length) {
    return TheBank().Anticoll(device, bits, uid, length);
}

MASTERRD_EXPORT int rf_antenna_sta(int device, unsigned char mode) {
    return TheBank().AntennaSta(device, mode);
}

MASTERRD_EXPORT int rf_init_type(int device, unsigned char type) {
    return TheBank().InitType(device, type);
}

#ifndef MASTERRD_SIM_WITHOUT_DESFIRE_RST
// A build with MASTERRD_SIM_WITHOUT_DESFIRE_RST doesn't export this name. The answer takes 13
// bytes: the 7-byte UID and the card's 6-byte answer to select.
MASTERRD_EXPORT int rf_DESFire_rst(int device, unsigned char mode, unsigned char* answer,
                                   unsigned char* length) {
    return TheBank().DesfireRst(device, mode, answer, length);
}
// Kept inside the #ifndef because it names a function that doesn't exist when the flag is set.
static_assert(std::is_same<decltype(&rf_DESFire_rst), RfDesfireRstFunc>::value,
              "rf_DESFire_rst as the plug-in declares it");
#endif

// Returns 0 when an answer came back, even one that refuses the command; the card's own verdict is
// the status byte at the start of answer.
MASTERRD_EXPORT int rf_cos_command(int device, unsigned char* command, unsigned char length,
                                   unsigned char* answer, unsigned char* answerLength) {
    return TheBank().CosCommand(device, command, length, answer, answerLength);
}

// The output comes before the input. length must be a positive multiple of 8 and the key 8 bytes
// long; no port has to be open.
MASTERRD_EXPORT int des_encrypt(unsigned char* out, unsigned char* in, long length,
                                unsigned char* key, long keyLength) {
    return TheBank().Des(true, out, in, length, key, keyLength);
}

// Nettle's DES header has macros with the names of these two functions, so including it in this
// file would rename the exports.
MASTERRD_EXPORT int des_decrypt(unsigned char* out, unsigned char* in, long length,
                                unsigned char* key, long keyLength) {
    return TheBank().Des(false, out, in, length, key, keyLength);
}

// The declarations the plug-in binds are the ones exported here.
static_assert(std::is_same<decltype(&rf_init_com), RfInitComFunc>::value, "rf_init_com");
// A signature that differs from the plug-in's type stops the build here. A function looked up by
// name at run time gets no such check.
static_assert(std::is_same<decltype(&rf_ClosePort), RfClosePortFunc>::value, "rf_ClosePort");
static_assert(std::is_same<decltype(&rf_light), RfLightFunc>::value, "rf_light");
static_assert(std::is_same<decltype(&rf_beep), RfBeepFunc>::value, "rf_beep");
static_assert(std::is_same<decltype(&rf_request), RfRequestFunc>::value, "rf_request");
static_assert(std::is_same<decltype(&rf_anticoll), RfAnticollFunc>::value, "rf_anticoll");
static_assert(std::is_same<decltype(&rf_antenna_sta), RfAntennaStaFunc>::value, "rf_antenna_sta");
static_assert(std::is_same<decltype(&rf_init_type), RfInitTypeFunc>::value, "rf_init_type");
static_assert(std::is_same<decltype(&rf_cos_command), RfCosCommandFunc>::value, "rf_cos_command");
static_assert(std::is_same<decltype(&des_encrypt), DesCipherFunc>::value, "des_encrypt");
static_assert(std::is_same<decltype(&des_decrypt), DesCipherFunc>::value, "des_decrypt");

// The names the plug-in only looks up: each is logged and fails.
#define MASTERRD_UNCALLED(name)           \
    MASTERRD_EXPORT int name(void) {      \
        return TheBank().Uncalled(#name); \
    }

// Uncalled doesn't pass through Enter, so the test commands hold and fail have no effect on these
// names. A build with MASTERRD_SIM_WITHOUT_GET_SNR leaves rf_get_snr out.
MASTERRD_UNCALLED(lib_ver)
MASTERRD_UNCALLED(rf_init_device_number)
MASTERRD_UNCALLED(rf_get_device_number)
MASTERRD_UNCALLED(rf_get_model)
#ifndef MASTERRD_SIM_WITHOUT_GET_SNR
MASTERRD_UNCALLED(rf_get_snr)
#endif
MASTERRD_UNCALLED(rf_init_sam)
MASTERRD_UNCALLED(rf_sam_rst)
MASTERRD_UNCALLED(rf_sam_cos)
MASTERRD_UNCALLED(rf_select)
MASTERRD_UNCALLED(rf_halt)
MASTERRD_UNCALLED(rf_download_key)
MASTERRD_UNCALLED(rf_M1_authentication1)
MASTERRD_UNCALLED(rf_M1_authentication2)
MASTERRD_UNCALLED(rf_M1_read)
MASTERRD_UNCALLED(rf_M1_write)
MASTERRD_UNCALLED(rf_M1_initval)
MASTERRD_UNCALLED(rf_M1_readval)
MASTERRD_UNCALLED(rf_M1_decrement)
MASTERRD_UNCALLED(rf_M1_increment)
MASTERRD_UNCALLED(rf_M1_restore)
MASTERRD_UNCALLED(rf_M1_transfer)
MASTERRD_UNCALLED(rf_typea_rst)
MASTERRD_UNCALLED(rf_atqb)
MASTERRD_UNCALLED(rf_attrib)
MASTERRD_UNCALLED(rf_typeb_cos)
MASTERRD_UNCALLED(rf_hltb)
MASTERRD_UNCALLED(rf_at020_check)
MASTERRD_UNCALLED(rf_at020_read)
MASTERRD_UNCALLED(rf_at020_write)
MASTERRD_UNCALLED(rf_at020_lock)
MASTERRD_UNCALLED(rf_at020_count)
MASTERRD_UNCALLED(rf_at020_deselect)
MASTERRD_UNCALLED(rf_GetErrorMessage)

// Test commands: velt_sim_command for programs that load the library themselves, and the
// socket named by VELT_SIM_MASTERRD (when set) for everyone else.
namespace {
// The socket and the export macro are given this plain function, which needs no object, and it
// passes the line to the one bank.
std::string Command(const std::string& line) {
    return TheBank().Command(line);
}

// Runs while the library is being loaded, before the loading program can call an entry point.
__attribute__((constructor)) void StartControl() {
    // The bank first: built before the socket, it is destroyed after the socket's thread
    // has stopped.
    TheBank();
    velt_sim::StartControlSocket("MasterRD", Command);
}
}  // namespace

VELT_SIM_COMMAND_EXPORT(Command)
