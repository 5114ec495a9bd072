#pragma once
// What the devices of the Dactyl library share: the lock held for each capture cycle and
// each sensor open, the sensor table, and the driver whose capture is running.
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "lumi_calls.h"

namespace dactyl {

class MyDriver;

constexpr int kMaxSensors = 10;
using SensorRecord = std::array<unsigned char, LUMI_RECORD_SIZE>;

std::mutex& LibraryLock();
// Filled by enumeration (library lock held).
std::vector<SensorRecord>& SensorTable();
// The driver whose capture is running; read by the presence callback.
std::atomic<MyDriver*>& CapturingDriver();

}  // namespace dactyl
