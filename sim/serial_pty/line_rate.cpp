#include "line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace velt_sim {

long SlaveLineRate(int masterFd) {
    // On a pty master the terminal-mode requests act on the slave, so this reads the
    // settings the plug-in made on its end. The kernel keeps c_ospeed as the rate in bits
    // per second whether it was set as a Bnnn constant or as any rate (BOTHER).
    struct termios2 t {};
    if (ioctl(masterFd, TCGETS2, &t) != 0) return 0;
    if ((t.c_cflag & CBAUD) == B0) return 0;
    return static_cast<long>(t.c_ospeed);
}

}  // namespace velt_sim
