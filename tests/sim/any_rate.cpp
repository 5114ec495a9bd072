/*
 * Reads the line's current settings first, so writing them back changes only the rate fields.
 */
#include "any_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool SetAnyLineRate(int fd, unsigned rate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ospeed = rate;
    t.c_ispeed = rate;
    return ioctl(fd, TCSETS2, &t) == 0;
}
