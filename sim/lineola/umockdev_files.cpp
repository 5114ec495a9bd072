#include "umockdev_files.h"

#include <cstdio>

namespace lineola_sim {

namespace {

constexpr unsigned kBusUsb = 3;
// The kernel's report-descriptor record: a 32-bit size and 4096 bytes.
constexpr size_t kDescriptorCapacity = 4096;

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string Le16(unsigned v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

std::string Le32(unsigned v) {
    return Le16(v & 0xFFFF) + Le16(v >> 16);
}

}  // namespace

std::string TriggerReport() {
    std::string trigger(17, '\0');
    trigger[0] = '\x01';
    trigger[1] = '\x81';
    return trigger;
}

std::string ScriptData(const std::string& bytes) {
    std::string text;
    for (unsigned char b : bytes) {
        if (b < 0x20) {
            text += '^';
            text += static_cast<char>(b + 64);
        } else if (b == '^') {
            text += "^`";
        } else {
            text += static_cast<char>(b);
        }
    }
    return text;
}

std::string ScriptText(const std::vector<std::string>& reports, int delayMs) {
    const std::string trigger = "w 0 " + ScriptData(TriggerReport()) + "\n";
    std::string text = trigger;
    for (size_t i = 0; i < reports.size(); ++i) {
        if (i > 0) text += trigger;
        text += "r " + std::to_string(delayMs) + " " + ScriptData(reports[i]) + "\n";
    }
    if (!reports.empty()) text += trigger;
    return text;
}

std::string ReportDescriptor() {
    static const unsigned char bytes[] = {
        0x06, 0x8C, 0x00,  // Usage Page (Bar Code Scanner)
        0x09, 0x02,        // Usage (Bar Code Scanner)
        0xA1, 0x01,        // Collection (Application)
        0x85, 0x01,        //   Report ID (1): the trigger
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x10,        //   Report Count (16)
        0x09, 0x00,        //   Usage (undefined)
        0x91, 0x02,        //   Output (Data, Variable, Absolute)
        0x85, 0x02,        //   Report ID (2): the barcode
        0x96, 0xFF, 0x03,  //   Report Count (1023)
        0x09, 0x00,        //   Usage (undefined)
        0x81, 0x02,        //   Input (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string IoctlText(const std::string& device, unsigned vendorId, unsigned productId) {
    const std::string descriptor = ReportDescriptor();
    std::string record = Le32(static_cast<unsigned>(descriptor.size())) + descriptor;
    record.resize(4 + kDescriptorCapacity, '\0');
    std::string text = "@DEV " + device + "\n";
    text += "HIDIOCGRDESCSIZE 0 " + Hex(Le32(static_cast<unsigned>(descriptor.size()))) + "\n";
    text += "HIDIOCGRDESC 0 " + Hex(record) + "\n";
    // struct hidraw_devinfo: 32-bit bus type, 16-bit vendor and product ids.
    text += "HIDIOCGRAWINFO 0 " + Hex(Le32(kBusUsb) + Le16(vendorId) + Le16(productId)) + "\n";
    return text;
}

}  // namespace lineola_sim
