#pragma once
// Reading request values. A parameter may arrive as text or as bytes without a NUL: these
// readers never look past a value's length and stop at a NUL inside it. Every device reads
// its request values through them.
#include <cstddef>

#include "velt/parameter.h"

// Copies the value of the first parameter called name (exact name; text or binary) into
// out, NUL-terminated and cut to cap - 1 bytes. Returns whether the parameter is there; when
// it is absent out is left empty. Nothing is written when cap is 0.
bool ParamText(VECTOR_PARAMETERS& params, const char* name, char* out, size_t cap);

// The value of the first parameter called name read as a decimal integer the way strtol
// does: leading blanks, an optional sign, then digits up to the first other character; no
// digits give 0, a value beyond the range of long gives its nearest end. absent when there
// is no parameter of that name.
long ParamInt(VECTOR_PARAMETERS& params, const char* name, long absent = 0);
