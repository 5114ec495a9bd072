/*
 * Keeps a pty and its COM link in step under one mutex. Start stores the number and folder from
 * which RemoveLink and PointNowhere build the link's path; an empty folder name means there is no
 * link to touch. The mutex is not recursive, so code that holds it must not call another locking
 * method.
 */
#include "serial_cable.h"

#include <unistd.h>

namespace ascii_reader {

SerialCable::~SerialCable() {
    // The derived part is already destroyed here, so no override of Unplug can run.
    SerialCable::Unplug();
}

bool SerialCable::Start(int n, const std::string& dir) {
    std::lock_guard<std::mutex> g(mtx);
    comNumber = n;
    portsDir = dir;
    return port.Plugged() && port.Link(n, dir);
}

void SerialCable::RemoveLink() {
    std::lock_guard<std::mutex> g(mtx);
    port.Unplug();
    if (!portsDir.empty()) unlink((portsDir + "/COM" + std::to_string(comNumber)).c_str());
    // Keeps a later Unplug or the destructor from creating the link again.
    portsDir.clear();
}

void SerialCable::Unplug() {
    std::lock_guard<std::mutex> g(mtx);
    port.Unplug();
    PointNowhere();
}

bool SerialCable::Replug() {
    std::lock_guard<std::mutex> g(mtx);
    return port.Replug();
}

void SerialCable::PointNowhere() {
    if (portsDir.empty()) return;
    const std::string link = portsDir + "/COM" + std::to_string(comNumber);
    // symlink fails when the name exists, so the old link has to go first.
    unlink(link.c_str());
    if (symlink((portsDir + "/unplugged").c_str(), link.c_str()) != 0) {
        // The folder is gone: nothing to point.
    }
}

bool SerialCable::Plugged() const {
    std::lock_guard<std::mutex> g(mtx);
    return port.Plugged();
}

std::string SerialCable::SlavePath() const {
    std::lock_guard<std::mutex> g(mtx);
    return port.SlavePath();
}

std::string SerialCable::Error() const {
    std::lock_guard<std::mutex> g(mtx);
    return port.Error();
}

velt_sim::LineSettings SerialCable::Line() const {
    std::lock_guard<std::mutex> g(mtx);
    return port.Line();
}

int SerialCable::Master() const {
    std::lock_guard<std::mutex> g(mtx);
    return port.Master();
}

std::string SerialCable::Read() {
    std::lock_guard<std::mutex> g(mtx);
    return port.Read(std::chrono::milliseconds(0));
}

bool SerialCable::Write(const std::string& bytes) {
    std::lock_guard<std::mutex> g(mtx);
    return port.Plugged() && port.Write(bytes, std::chrono::milliseconds(1000));
}

long SerialCable::Unread() const {
    std::lock_guard<std::mutex> g(mtx);
    return port.Plugged() ? port.InputWaiting() : -1;
}

}  // namespace ascii_reader
