#pragma once
// The cable of an ASCII reader simulator: a pty (velt_sim::PtyPort) behind COM<n> of a
// ports folder. Pulled, the link points nowhere (never at a real port: without a link COM<n>
// would name /dev/ttyS<n-1>); put back, a new pty behind the same link. Not locked: its
// owner serialises the calls.
#include <string>

#include "card_reader_model.h"
#include "pty_port.h"

namespace ascii_reader {

class SerialCable {
  public:
    SerialCable() = default;
    // Unplugged: COM<n> points nowhere.
    ~SerialCable() { Unplug(); }
    SerialCable(const SerialCable&) = delete;
    SerialCable& operator=(const SerialCable&) = delete;

    // Points COM<n> of the folder at the pty. False (with Error()) when it cannot.
    bool Link(int comNumber, const std::string& portsDir);
    // The adapter pulled: the host's open port reads a hang-up, COM<n> points nowhere.
    void Unplug();
    // The adapter put back.
    bool Replug();
    // Unplugs and removes COM<n> from the folder.
    void RemoveLink();

    bool Plugged() const { return port.Plugged(); }
    // The line as the host set it (the master sees the slave's settings).
    LineSettings Line() const;
    velt_sim::PtyPort& Port() { return port; }
    const velt_sim::PtyPort& Port() const { return port; }
    const std::string& Error() const { return port.Error(); }

  private:
    void PointNowhere();

    velt_sim::PtyPort port;
    int comNumber = 0;
    std::string portsDir;
};

}  // namespace ascii_reader
