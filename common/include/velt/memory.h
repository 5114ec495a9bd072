#pragma once
#include <cstddef>

// Buffers that cross the server/plug-in boundary (parameter values, encoded and decoded
// binary values) all live in the server's heap. The server build serves them directly;
// a plug-in build routes them through allocMem/freeMem of the host object it was given.
void* ServerAlloc(size_t size);
void ServerFree(void* p);
