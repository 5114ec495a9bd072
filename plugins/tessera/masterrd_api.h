#pragma once
// The reader module library libMasterRD.so as Tessera uses it: the entry points it calls,
// with our own declarations (C linkage, int results; 0 means done). Reader device number
// is always 0. The plug-in looks up many more names than it calls (see masterrd_library.h).
extern "C" {

// Opens the serial port of COM port `port` at `baud`.
typedef int (*RfInitComFunc)(int port, long baud);
// Closes the port.
typedef int (*RfClosePortFunc)(void);
// The reader's lamp: 0 off, 2 lit.
typedef int (*RfLightFunc)(int device, unsigned char colour);
// The reader's beeper, for `time` (20 in every call).
typedef int (*RfBeepFunc)(int device, unsigned char time);
// ISO/IEC 14443 type A request (0x52 wakes every card); the card's type comes back.
typedef int (*RfRequestFunc)(int device, unsigned char mode, unsigned short* cardType);
// Anticollision of cascade level 1: four UID bytes and their count.
typedef int (*RfAnticollFunc)(int device, unsigned char bits, unsigned char* uid,
                              unsigned char* length);
// The RF field: 0 off, 1 on.
typedef int (*RfAntennaStaFunc)(int device, unsigned char mode);
// The card type the reader speaks to ('A' for ISO/IEC 14443 type A).
typedef int (*RfInitTypeFunc)(int device, unsigned char type);
// Activates a DESFire card (mode 0x26): its answer (UID in bytes 0-6) and its length.
typedef int (*RfDesfireRstFunc)(int device, unsigned char mode, unsigned char* answer,
                                unsigned char* length);
// Sends one native command to the activated card; the card's answer (status byte first)
// and its length come back.
typedef int (*RfCosCommandFunc)(int device, unsigned char* command, unsigned char length,
                                unsigned char* answer, unsigned char* answerLength);
// Single DES over `length` bytes (a multiple of 8) with an 8-byte key.
typedef int (*DesCipherFunc)(unsigned char* out, unsigned char* in, long length, unsigned char* key,
                             long keyLength);

}  // extern "C"

// The library's file name, looked for in the plug-in's own folder only.
#define MASTERRD_LIBRARY_FILE "libMasterRD.so"

// Every name of the library, in the maker's order.
// clang-format off
inline constexpr const char* kMasterRDNames[45] = {
    "lib_ver", "des_encrypt", "des_decrypt", "rf_init_com", "rf_init_device_number",
    "rf_get_device_number", "rf_get_model", "rf_get_snr", "rf_beep", "rf_init_sam",
    "rf_sam_rst", "rf_sam_cos", "rf_init_type", "rf_antenna_sta", "rf_request",
    "rf_anticoll", "rf_select", "rf_halt", "rf_download_key", "rf_M1_authentication1",
    "rf_M1_authentication2", "rf_M1_read", "rf_M1_write", "rf_M1_initval", "rf_M1_readval",
    "rf_M1_decrement", "rf_M1_increment", "rf_M1_restore", "rf_M1_transfer", "rf_typea_rst",
    "rf_cos_command", "rf_atqb", "rf_attrib", "rf_typeb_cos", "rf_hltb",
    "rf_at020_check", "rf_at020_read", "rf_at020_write", "rf_at020_lock", "rf_at020_count",
    "rf_at020_deselect", "rf_light", "rf_ClosePort", "rf_GetErrorMessage", "rf_DESFire_rst"};
// clang-format on
