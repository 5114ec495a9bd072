#include "acq_device.h"

#include <atomic>

namespace idvista {

namespace {

struct AcqDevice {
    int number;
    const char* name;
};

const AcqDevice kAcqDevices[] = {
    {4, "ICAR_TWAIN_DEVICE"},           {5, "ICAR_READ_FILE_DEVICE"},
    {12, "ICAR_LUMENERA_100C_DEVICE"},  {14, "ICAR_HP_PHOTO_SCAN_1200_DEVICE"},
    {16, "ICAR_ICARBOX_240_B_DEVICE"},  {17, "ICAR_BANCOR_IBM_K2S_DEVICE"},
    {18, "ICAR_VIRTUAL_FOLDER_DEVICE"}, {19, "ICAR_NULL_DEVICE"},
    {20, "ICAR_ICARBOX_250_DEVICE"},    {21, "ICAR_ICARBOX_250_VIU_DEVICE"},
    {22, "ICAR_ICARBOX_260_DEVICE"},    {23, "ICAR_ICARBOX_260_VIU_DEVICE"},
};

// Always one of the literals above or the initial text, so readers on any thread see a
// whole text.
std::atomic<const char*> techName{"NOT REGISTERED"};

}  // namespace

const char* AcqDeviceText(int acqDevice) {
    for (const AcqDevice& d : kAcqDevices)
        if (d.number == acqDevice) return d.name;
    return nullptr;
}

void acqDeviceName(int acqDevice) {
    if (const char* name = AcqDeviceText(acqDevice)) techName = name;
}

const char* TechName() {
    return techName.load();
}

}  // namespace idvista
