// The stand-in encoder library libhidlibx.so: the maker's single entry point ProgCmd, played
// by simulated encoders (encoder_bank.h), and the control lines of tests: the export
// velt_sim_command, and the Unix socket named by VELT_SIM_HIDLIBX while the library is
// loaded.
#include "control_socket.h"
#include "encoder_bank.h"

namespace {

hidlibx::EncoderBank& Bank() {
    static hidlibx::EncoderBank bank;
    return bank;
}

// The encoder each calling thread selected with "P".
thread_local int selectedPort = 0;

std::string Handle(const std::string& line) {
    return Bank().Command(line);
}

// Serves the control socket from the load of the library to its unload.
struct ControlLifetime {
    ControlLifetime() {
        Bank();
        velt_sim::StartControlSocket("hidlibx", Handle);
    }
    ~ControlLifetime() { velt_sim::StopControlSocket(); }
} controlLifetime;

}  // namespace

extern "C" __attribute__((visibility("default"))) void ProgCmd(char* command, char* field_data,
                                                               char* format, char* status_code,
                                                               char* status_message) {
    Bank().Call(selectedPort, command, field_data, format, status_code, status_message);
}

VELT_SIM_COMMAND_EXPORT(Handle)
