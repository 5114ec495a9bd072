// A stand-in library as small as one can be: it counts the commands it was given, through
// its control socket and through its command export alike.
#include <mutex>
#include <stdexcept>
#include <string>

#include "control_socket.h"

namespace {

std::mutex lock;
int count = 0;

std::string Handle(const std::string& line) {
    std::lock_guard<std::mutex> g(lock);
    if (line == "count") return std::to_string(count);
    if (line == "fail") throw std::runtime_error("asked to fail");
    ++count;
    return "ok " + line;
}

}  // namespace

// The stand-in's "open" call: serves VELT_SIM_PROBE when it names a path.
extern "C" __attribute__((visibility("default"))) bool probe_open() {
    return velt_sim::StartControlSocket("probe", Handle);
}

VELT_SIM_COMMAND_EXPORT(Handle)
