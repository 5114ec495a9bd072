#include "core/pump_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

PumpWake::PumpWake() {
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("eventfd failed");
}

PumpWake::~PumpWake() {
    close(fd);
}

void PumpWake::Wake() {
    if (state.exchange(kWoken, std::memory_order_acq_rel) != kAsleep) return;
    uint64_t one = 1;
    // Fails only when the counter would overflow, and then the descriptor is readable anyway.
    ssize_t rc = write(fd, &one, sizeof one);
    (void)rc;
}

bool PumpWake::Begin() {
    return state.exchange(kBusy, std::memory_order_acq_rel) == kWoken;
}

bool PumpWake::Sleep() {
    int expected = kBusy;
    return state.compare_exchange_strong(expected, kAsleep, std::memory_order_acq_rel);
}

void PumpWake::Drain() {
    uint64_t value;
    ssize_t rc = read(fd, &value, sizeof value);
    (void)rc;
}

PumpWake& ThePumpWake() {
    // Never destroyed: threads may still wake the pump while the process exits.
    static PumpWake* wake = new PumpWake();
    return *wake;
}
