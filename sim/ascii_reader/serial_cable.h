#pragma once
// The cable of an ASCII reader simulator: a pty (velt_sim::PtyPort) behind COM<n> of a
// ports folder. Pulled, the link points nowhere (never at a real port: without a link COM<n>
// would name /dev/ttyS<n-1>); put back, a new pty behind the same link. Safe to use from
// several threads. A simulator derives from it and adds its own side to the four virtual
// operations.
#include <chrono>
#include <mutex>
#include <string>

#include "pty_port.h"

namespace ascii_reader {

class SerialCable {
  public:
    SerialCable() = default;
    // Unplugged (this class's part alone): COM<n> points nowhere.
    virtual ~SerialCable();
    SerialCable(const SerialCable&) = delete;
    SerialCable& operator=(const SerialCable&) = delete;

    // Points COM<n> of the folder at the pty. False (with Error()) when it cannot.
    virtual bool Start(int comNumber, const std::string& portsDir);
    // Unplugs and removes COM<n> from the folder.
    virtual void RemoveLink();
    // The adapter pulled: the host's open port reads a hang-up, COM<n> points nowhere.
    virtual void Unplug();
    // The adapter put back: a new pty behind the same COM<n>.
    virtual bool Replug();

    bool Plugged() const;
    std::string SlavePath() const;
    std::string Error() const;
    // The line as the host set it.
    velt_sim::LineSettings Line() const;

  protected:
    // The master's descriptor, to wait on; -1 while unplugged. It may be closed and replaced
    // by Unplug and Replug at any time: only Read and Write use it.
    int Master() const;
    // What the host sent, without waiting ("" when nothing or unplugged).
    std::string Read();
    // Sends the bytes; false when they could not all be written (unplugged).
    bool Write(const std::string& bytes);
    // Bytes sent that the host has not read yet; -1 while unplugged.
    long Unread() const;

  private:
    void PointNowhere();  // caller holds mtx

    mutable std::mutex mtx;
    velt_sim::PtyPort port;
    int comNumber = 0;
    std::string portsDir;
};

}  // namespace ascii_reader
