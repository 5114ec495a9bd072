#pragma once
// A serial line as the host set it, as a simulated device sees it.
namespace velt_sim {

struct LineSettings {
    int rate = 0;          // bits per second, 0 while none was set
    bool eightN1 = false;  // 8 data bits, no parity, 1 stop bit
};

}  // namespace velt_sim
