#include "ccom.h"

// Interim: the serial side comes with the platform's serial port layer. Until then no port
// opens (error 1) and every operation on a closed port does what the closed port does.
namespace kovr {

CCom::~CCom() {
    Close();
}

int CCom::Open(int, int) {
    Close();
    m_status.error = kErrPortOpen;
    return 0;
}

void CCom::Close() {
    m_open = false;
}

int CCom::Write(const uint8_t*, size_t) {
    return -1;
}

int CCom::Read(uint8_t*, size_t) {
    return -1;
}

int CCom::WaitRead(uint8_t*, size_t, const Deadline&) {
    return -1;
}

void CCom::WakeUp() {}

}  // namespace kovr
