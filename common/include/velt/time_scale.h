#pragma once
// Scale of long timers, shared by the server, the plug-ins and the controller link library.
// The environment variable VELT_TIME_SCALE (a number above 0, at most 1; default 1) is read
// once per module and multiplies the timers that may run shorter in tests: retry,
// reconnect, keep-alive, reset and give-up timers of devices, and the server's idle expiry
// of clients (300 s), the wait of a client that takes no output (60 s), the time a client's
// message may take to end (60 s, never below 5 s) and the outbound link's pause between
// passes (10 s). Idle pauses and the time a device is given to answer
// one command are never scaled. Production leaves the variable unset.
#include <chrono>

// The scale in force (1 unless VELT_TIME_SCALE holds a valid value).
double TimeScale();

// The scale a setting text stands for: the number it holds when that is above 0 and at
// most 1 with nothing after it, else 1 (nullptr, empty text, trailing characters, 0,
// negatives, above 1, not a number).
double ParseTimeScale(const char* text);

// A duration multiplied by the scale (at least 1 ms).
std::chrono::milliseconds Scaled(std::chrono::milliseconds full);

// The same for a time in milliseconds (at least 1).
int ScaledMs(int ms);
