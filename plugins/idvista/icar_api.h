#pragma once
// The document scanner library libICAR.so as Idvista uses it: seven C entry points and the
// records passed to them. Written from what the plug-in relies on; shared by the plug-in
// (which binds the entry points at run time) and by our stand-in library in sim/icar/.
//
// Every record is a row of words, one pointer-sized slot per word, in the caller's memory.
#include <cstdint>

extern "C" {

// Filled by icarProcess, handed back to icarDeleteOutput. The caller zeroes it first.
struct IcarOutput {
    intptr_t word1;
    // The photo as a packed device-independent bitmap (header, colour table, pixels), or
    // NULL.
    const unsigned char* photo;
    intptr_t word3;
    // The NUL-terminated field text ("KEY:VALUE#KEY:VALUE..."), or NULL.
    const char* fields;
    intptr_t word5;
};

// Filled by icarGetLastError.
struct IcarError {
    intptr_t word1;
    const char* text;  // the pending error's NUL-terminated text
    intptr_t word3;
};

// Passed to the progress callback while icarProcess runs.
struct IcarCallbackRecord {
    intptr_t word1;
    intptr_t word2;
    intptr_t word3;
    intptr_t result;  // non-zero: the acquisition succeeded
};

typedef void (*IcarCallback)(void* record);

// Starts the library (icarInit may be called again after icarCleanup).
typedef int (*IcarInitFunc)(void);
// Sets one numeric property.
typedef int (*IcarSetPropertyNumberFunc)(int property, double value);
// Registers the progress callback.
typedef int (*IcarProcessCallbackFunc)(IcarCallback callback);
// Acquires and analyses one document, filling the record; blocks until done.
typedef int (*IcarProcessFunc)(IcarOutput* output);
// Non-zero when an error is pending, its text then in the record.
typedef int (*IcarGetLastErrorFunc)(IcarError* error);
// Releases what icarProcess put into the record.
typedef int (*IcarDeleteOutputFunc)(IcarOutput* output);
// Shuts the library down.
typedef int (*IcarCleanupFunc)(void);

}  // extern "C"

// The library's file name, looked for in the plug-in's own folder, then by the system.
#define ICAR_LIBRARY_FILE "libICAR.so"
