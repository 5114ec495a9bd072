#include "serial_cable.h"

#include <termios.h>
#include <unistd.h>

namespace ascii_reader {

bool SerialCable::Link(int n, const std::string& dir) {
    comNumber = n;
    portsDir = dir;
    return port.Plugged() && port.Link(n, dir);
}

void SerialCable::Unplug() {
    port.Unplug();
    PointNowhere();
}

bool SerialCable::Replug() {
    return port.Replug();
}

void SerialCable::RemoveLink() {
    port.Unplug();
    if (!portsDir.empty()) unlink((portsDir + "/COM" + std::to_string(comNumber)).c_str());
    portsDir.clear();
}

void SerialCable::PointNowhere() {
    if (portsDir.empty()) return;
    const std::string link = portsDir + "/COM" + std::to_string(comNumber);
    unlink(link.c_str());
    if (symlink((portsDir + "/unplugged").c_str(), link.c_str()) != 0) {
        // The folder is gone: nothing to point.
    }
}

LineSettings SerialCable::Line() const {
    LineSettings line;
    if (!port.Plugged()) return line;
    line.rate = static_cast<int>(port.LineRate());
    struct termios t;
    if (tcgetattr(port.Master(), &t) == 0)
        line.eightN1 = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (PARENB | CSTOPB));
    return line;
}

}  // namespace ascii_reader
