#pragma once
// Marks the library's exported entry points (everything else stays hidden).
#define VELT_EXPORT extern "C" __attribute__((visibility("default")))
