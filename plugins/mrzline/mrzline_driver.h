#pragma once
// Mrzline: an MRZ reader on a serial port that sends the zone of every identity card or
// passport passed through it. Each document becomes the event "DocumentReaded" with the
// document fields as attributes of a Response element in its body; anything else the
// reader sends becomes the pair "_ERROR_" (the raw text) and "_ERROR_:" (its bytes).
// The device takes no actions: an Invoke is answered 1005 at once.
//
// States: 0 the reader is not open (the port is opened again every 5 s), 1 reading. A
// reader whose port is lost is given up: its last bytes are raised, the device goes back
// to 0 and reports "Error" until the port is back.
#include <atomic>
#include <memory>
#include <string>

#include "access_ocr32x.h"
#include "driver_skeleton.h"

namespace mrzline {

class MyDriver : public CDriverSkeleton {
  public:
    enum State { ST_NOT_INITIALIZED = 0, ST_READY = 1 };

    static constexpr int kRetryPauseMs = 5000;  // between start-up attempts (scaled)
    static constexpr int kPollPauseMs = 250;    // between reads

    MyDriver(VeltServer* server, int id, const char* name);
    // Stops the worker first: the reader is destroyed once nothing uses it.
    ~MyDriver() override;

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char* textOut, int code, const wchar_t* language) override;
    void inicio(int) override {}
    void fin(int threadsRunning) override;
    void readConfig() override {}
    void process() override;
    bool Ready() override;

  private:
    bool AutoScan();
    // The framing list of a setting, its default when absent or holding a bad item.
    std::string FramingSetting(const char* key, const char* fallback, std::vector<uint8_t>& out);
    void Raise(const DocumentInfo& info);
    // Answers every request waiting (no action is offered) and clears the cancel flag.
    void AnswerRequests();
    // Waits ms milliseconds, answering requests as they arrive; ends early on stop.
    void Idle(int ms);

    std::atomic<int> state{ST_NOT_INITIALIZED};
    std::unique_ptr<AccessOCR32x> reader;
    std::string portName;
    int configuredPort = 0;
};

}  // namespace mrzline
