/*
 * Opens the real COM port by handing its number to SerialPort.
 */
#include "reader_port.h"

namespace reader_link {

bool SerialReaderPort::Open(int comNumber) {
    return port.OpenCom(comNumber);
}

}  // namespace reader_link
