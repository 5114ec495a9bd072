/*
 * Detects a start by systemd from the environment and sends state lines to its notify socket,
 * through libsystemd where built in and otherwise by a datagram of its own.
 */
#include "service/service_notify.h"

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#ifdef VELT_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

bool StartedByServiceManager() {
    const char* notify = getenv("NOTIFY_SOCKET");
    const char* invocation = getenv("INVOCATION_ID");
    return (notify != nullptr && *notify != 0) || (invocation != nullptr && *invocation != 0);
}

bool SendToNotifySocket(const std::string& state) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return false;
    size_t len = strlen(path);
    sockaddr_un addr{};
    // Leaves room for a closing zero byte after a file system path.
    if (len >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = 0;  // abstract namespace
    // The length stops at the name's last byte, since in an abstract name trailing zeros would
    // count: "@velt" gives the offset plus 5.
    socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), addrLen);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(state.size());
}

bool NotifyServiceManager(const std::string& state) {
#ifdef VELT_HAVE_SYSTEMD
    // The 0 keeps NOTIFY_SOCKET set for later calls. sd_notify returns 0 when there is no socket,
    // which becomes false.
    return sd_notify(0, state.c_str()) > 0;
#else
    return SendToNotifySocket(state);
#endif
}
