#pragma once
// The simulated scanner and matcher behind the stand-in libraries libUFScanner.so and
// libUFMatcher.so. Both forward every call here, so they share one simulation: one
// scanner (plugged in or not) with a serial number and a finger on it (identity n, or
// none), a capture that draws a synthetic grey image from n, a template computed from that
// image, and matchers that score templates by the bytes they share. Every call is
// recorded with its arguments and the thread that made it. Tests steer it with text
// commands (Command, below); every entry point is safe to call from any thread.
#include <string>

#include "uf_calls.h"

#define UFSIM_API __attribute__((visibility("default")))

namespace ufsim {

// Status codes of the simulation (0 is success).
enum Status {
    kOk = 0,
    kError = -1,             // a failure a test asked for, or a bad argument
    kNotInitialized = -101,  // the scanner library is not started
    kNoScanner = -111,       // no scanner at that index, or an unknown handle
    kTimeout = -211,         // no finger came to the scanner
    kNoImage = -221,         // no image has been captured
    kBadType = -231,         // the template type is not 2001
    kNoMatcher = -501,       // an unknown matcher
};

// ---- scanner calls ----
UFSIM_API int Init();
UFSIM_API int Uninit();
UFSIM_API int ScannerCount(int* count);
UFSIM_API int ScannerHandle(int index, HUFScanner* scanner);
UFSIM_API int Serial(HUFScanner scanner, char* serial);
UFSIM_API int SetParameter(HUFScanner scanner, int param, void* value);
UFSIM_API int FingerOn(HUFScanner scanner, int* on);
UFSIM_API int Capture(HUFScanner scanner);
UFSIM_API int ImageInfo(HUFScanner scanner, int* width, int* height, int* resolution);
UFSIM_API int CopyImage(HUFScanner scanner, unsigned char* image);
UFSIM_API int Settle(HUFScanner scanner);
UFSIM_API int ScannerTemplateType(HUFScanner scanner, int type);
UFSIM_API int Extract(HUFScanner scanner, int maxSize, unsigned char* templ, int* size,
                      int* quality);

// ---- matcher calls ----
UFSIM_API int CreateMatcher(HUFMatcher* matcher);
UFSIM_API int DeleteMatcher(HUFMatcher matcher);
UFSIM_API int IdentifyDone(HUFMatcher matcher);
UFSIM_API int IdentifyInit(HUFMatcher matcher, const unsigned char* templ, int size);
UFSIM_API int IdentifyNext(HUFMatcher matcher, const unsigned char* templ, int size, int* match);
UFSIM_API int Rotate(HUFMatcher matcher, unsigned char* templ, int size);
UFSIM_API int MatcherTemplateType(HUFMatcher matcher, int type);

// One test command line, answered "OK ..." or "ERR <reason>" (see uf_commands.cpp for the
// list, or send "help").
UFSIM_API std::string Command(const std::string& line);

}  // namespace ufsim
