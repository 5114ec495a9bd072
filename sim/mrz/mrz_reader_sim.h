#pragma once
// A simulated MRZ reader behind a COM link: a pty (velt_sim::PtyPort) whose slave the
// plug-in opens, the reader writing on the master. It only writes; the caller's thread
// does the writing.
//
//   velt_sim::PortsFolder ports;
//   mrz_sim::MrzReaderSim reader;
//   reader.Start(3, ports.Path());                              // COM3 -> the reader
//   reader.Present(mrz_sim::SpecimenTD3());                     // one frame
//   reader.SendSplit(bytes, {10, 40});                          // in three pieces
//   reader.Unplug(); reader.Replug();                           // cable pulled, put back
#include <chrono>
#include <string>
#include <vector>

#include "mrz_document.h"
#include "mrz_output.h"
#include "pty_port.h"

namespace mrz_sim {

class MrzReaderSim {
  public:
    using Ms = std::chrono::milliseconds;

    // Points COM<n> of the ports folder at the reader. False (with Error()) on failure.
    bool Start(int comNumber, const std::string& portsDir);

    Output& Format() { return output; }
    // The frame of a document in the current format.
    std::string FrameOf(const Document& document) const;
    // Sends a document's frame in one write (nothing while silent).
    bool Present(const Document& document);
    // Writes bytes as they are, in one write (nothing while silent).
    bool Send(const std::string& bytes);
    // Writes bytes in pieces cut at the offsets: every piece after the first waits until
    // the plug-in has read the one before, then `pause`.
    bool SendSplit(const std::string& bytes, const std::vector<size_t>& cuts, Ms pause = Ms(20));
    // Waits until the plug-in has read everything written.
    bool WaitTaken(Ms timeout);
    // A silent reader sends nothing (documents pass unseen).
    void SetSilent(bool on) { silent = on; }
    bool Silent() const { return silent; }

    // The cable pulled: the plug-in's open port reads a hang-up and COM<n> points nowhere
    // (without a link it would name /dev/ttyS<n-1>, a real port).
    void Unplug();
    // The cable put back: a new pty behind the same COM<n>.
    bool Replug() { return port.Replug(); }
    // Unplugs and removes COM<n>.
    void RemoveLink();
    bool Plugged() const { return port.Plugged(); }

    // The line as the plug-in set it up (rate, modes).
    velt_sim::PtyPort& Port() { return port; }
    const std::string& Error() const { return port.Error(); }

  private:
    std::string LinkPath() const;

    velt_sim::PtyPort port;
    int comNumber = 0;
    std::string portsDir;
    Output output;
    bool silent = false;
};

}  // namespace mrz_sim
