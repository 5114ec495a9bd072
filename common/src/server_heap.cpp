// Server build: values that cross the plug-in boundary live in the server's own heap.
#include <cstdlib>

#include "velt/memory.h"

void* ServerAlloc(size_t size) {
    return std::malloc(size > 0 ? size : 1);
}
void ServerFree(void* p) {
    std::free(p);
}
