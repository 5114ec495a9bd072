#pragma once
// Scale of the server's long timers. The environment variable VELT_TIME_SCALE (a number
// above 0, at most 1; default 1) multiplies the idle expiry of clients (300 s), the wait
// of a client that takes no output (60 s) and the outbound link's pause between passes
// (10 s), so tests can run them in seconds. Read once.
#include <chrono>

double TimeScale();

// A duration in milliseconds multiplied by the scale (at least 1 ms).
std::chrono::milliseconds Scaled(std::chrono::milliseconds full);
