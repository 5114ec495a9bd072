#include "sim_program.h"

#include <stdlib.h>

namespace velt_sim {

std::string DefaultPortsDir() {
    const char* env = getenv("VELT_PORTS");
    return env && *env ? env : "/etc/veltdriver/ports";
}

}  // namespace velt_sim
