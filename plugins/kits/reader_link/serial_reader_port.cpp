#include "reader_port.h"

bool SerialReaderPort::Open(int comNumber) {
    return port.OpenCom(comNumber);
}
