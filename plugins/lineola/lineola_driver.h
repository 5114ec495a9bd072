#pragma once
// The PDF-417 barcode scanner on USB (a human-interface device): "ReadDocument" opens the
// scanner, sends it the trigger report, waits for the report that carries the identity
// card's barcode, and answers with the holder's number and surnames in the document fields.
#include <hidapi/hidapi.h>

#include <atomic>

#include "driver_skeleton.h"

namespace lineola {

class MyDriver : public CDriverSkeleton {
  public:
    enum { ST_NOT_INITIALIZED = 0, ST_READY = 1, ST_READING_DOCUMENT = 2 };

    // Failed probes after which the device gives up until it is loaded again.
    static constexpr int kProbeLimit = 10;
    // Time between two probes (a retry timer: scaled by VELT_TIME_SCALE).
    static constexpr int kProbePauseMs = 5000;
    // Pause after each pass of a read (device pacing, not scaled).
    static constexpr int kReadPauseMs = 250;
    // The report wait reads in slices of this length and looks for stop and cancel between
    // them.
    static constexpr int kReportSliceMs = 100;
    // Idle pause of a pass with nothing to do.
    static constexpr int kIdlePauseMs = 100;
    static constexpr int kTriggerSize = 17;
    static constexpr int kReportSize = 1024;
    // Answer to a report that is not a supported barcode (no text of its own).
    static constexpr int kErrDocumentNotSupported = 1017;

    // Reads "VENDOR_ID" and "PRODUCT_ID" (dwords) with the device name as the section.
    MyDriver(VeltServer* server, int id, const char* name);
    // Stops the worker; the last device whose worker has ended releases hidapi.
    ~MyDriver() override;

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int) override;
    void fin(int) override;
    void readConfig() override {}
    void process() override;
    bool Ready() override;

    int State() const { return iState.load(); }
    int VendorId() const { return iVendorId; }
    int ProductId() const { return iProductId; }

  private:
    // --- probe (lineola_driver.cpp) ---
    void Probe();
    bool AutoScan();
    void LogLine(const char* text);

    // --- the read of one document (scanner_read.cpp) ---
    enum class WaitEnd { Report, Stopped, Cancelled };
    void ReadDocument();
    void openDevice();
    void closeDevice();
    void SendTrigger();
    // Waits for the report; n is the last read's result.
    WaitEnd WaitReport(int& n);
    // Gives up the request the device is working on after a cancel.
    void DropRequest();
    void Answer(int n);

    std::atomic<int> iState{ST_NOT_INITIALIZED};
    int iProbeFailures = 0;
    int iVendorId = 1504;   // 0x05E0
    int iProductId = 6400;  // 0x1900
    unsigned char abReport[kReportSize] = {};
    hid_device* pDevice = nullptr;
};

}  // namespace lineola
