#pragma once
// A simulated tag reader behind a COM link: it sends lines (tag_lines.h) by itself and
// reads nothing. The host purges its port when it opens it, so a test emits once the host
// has reported the port open.
//
//   velt_sim::PortsFolder ports;
//   ascii_reader::TagEmitter reader;
//   reader.Start(4, ports.Path());                   // COM4 of the folder -> the reader
//   reader.Emit(ascii_reader::StxLine(0x12AB00));    // the host reports StxValue(0x12AB00)
//   reader.Unplug(); reader.Replug();                // the adapter pulled and put back
#include <chrono>
#include <string>

#include "serial_cable.h"

namespace ascii_reader {

class TagEmitter : public SerialCable {
  public:
    // Sends the bytes; false when they could not all be written (unplugged).
    bool Emit(const std::string& bytes) { return Write(bytes); }
    // Sends the first `at` bytes, waits `gap` (the reader pausing inside a line), then the
    // rest.
    bool EmitSplit(const std::string& bytes, size_t at, std::chrono::milliseconds gap);
};

}  // namespace ascii_reader
