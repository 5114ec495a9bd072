#pragma once
// A serial cable to a plug-in, played by a pseudo-terminal: the plug-in opens the slave
// through a COMn link in a ports folder (VELT_PORTS), the simulator talks on the master.
//
//   velt_sim::PortsFolder ports;                 // export VELT_PORTS=ports.Path() to the server
//   velt_sim::PtyPort port;
//   port.Link(3, ports.Path());                  // COM3 -> the slave
//   ... port.LineRate() == 56000, port.Read(...), port.Write(...) ...
//   port.Unplug(); port.Replug();                // the cable pulled and put back
#include <chrono>
#include <string>

#include "line_settings.h"

namespace velt_sim {

// A temporary folder for COMn links, removed with everything in it on destruction.
class PortsFolder {
  public:
    PortsFolder();
    ~PortsFolder();
    PortsFolder(const PortsFolder&) = delete;
    PortsFolder& operator=(const PortsFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return path; }

  private:
    std::string path;
};

class PtyPort {
  public:
    // Opens a pty pair (see Replug).
    PtyPort();
    // Unplugs.
    ~PtyPort();
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    // Points <portsDir>/COM<n> at the slave, replacing whatever link or file had that name;
    // the link is made again by every Replug. False (with Error()) when the link cannot
    // be made.
    bool Link(int n, const std::string& portsDir);
    // The cable pulled: closes the master, so the plug-in's open slave reads a hang-up, and
    // removes the link.
    void Unplug();
    // The cable put back: opens a new pair and, after a Link, points the link at its slave.
    // The slave is in raw mode (bytes pass unchanged both ways) with no line rate set, and
    // the port holds it open itself, so the master never reads a hang-up while the plug-in
    // closes and reopens it. Unplugs first when plugged. False (with Error()) on failure.
    bool Replug();
    bool Plugged() const { return master >= 0; }

    // The master's descriptor (non-blocking), -1 while unplugged.
    int Master() const { return master; }
    // The slave's device path ("" while unplugged) and the link's path ("" without a link).
    const std::string& SlavePath() const { return slavePath; }
    std::string LinkPath() const;
    const std::string& Error() const { return error; }

    // The output line rate last set on the slave, in bits per second (any rate the driver
    // accepts, such as 56000); 0 while none was set or unplugged.
    long LineRate() const;
    // The rate and the character format last set on the slave (nothing while unplugged).
    LineSettings Line() const;

    // Bytes written to the master that the plug-in has not read yet (the slave's input
    // queue); -1 while unplugged.
    long InputWaiting() const;

    // Writes every byte to the master, waiting at most `wait` for room; false when not all
    // could be written.
    bool Write(const std::string& bytes, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Reads what the plug-in sent: waits at most `wait` for the first byte, then returns what
    // is there (at most `max` bytes). Empty on time-out or while unplugged.
    std::string Read(std::chrono::milliseconds wait, size_t max = 4096);
    // Reads until exactly n bytes came or `wait` ran out; returns what came.
    std::string ReadExactly(size_t n, std::chrono::milliseconds wait);

  private:
    bool Fail(const std::string& what);
    bool MakeLink();

    int master = -1;
    int slave = -1;  // held open by the port itself
    std::string slavePath;
    int linkNumber = 0;
    std::string linkDir;
    std::string error;
};

}  // namespace velt_sim
