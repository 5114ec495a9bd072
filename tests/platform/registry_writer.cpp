// Helper process for the concurrency tests: writes values "v0".."v<count-1>" (each holding
// its own index) under the key given, in the registry file given.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: registry_writer <file> <key> <count>\n");
        return 2;
    }
    reg::SetRegistryPath(argv[1]);
    int count = atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        if (!reg::SetDword(argv[2], ("v" + std::to_string(i)).c_str(), static_cast<uint32_t>(i)))
            return 1;
    }
    return 0;
}
