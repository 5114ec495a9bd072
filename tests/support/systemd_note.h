#pragma once
// What "-i" adds on its error output where systemd is not running.
#include <sys/stat.h>

#include <string>

inline std::string SystemdNote() {
    struct stat st;
    if (stat("/run/systemd/system", &st) == 0) return "";
    return "VELTDriver: systemd is not running here (/run/systemd/system is missing), so it has "
           "not read the unit. Once systemd runs, run \"systemctl daemon-reload\"; the unit is "
           "already enabled for boot.\n";
}
