#pragma once
// The card reader and encoder driven through its maker's library (prog_cmd_library.h). The
// device opens the encoder on its port, makes sure it holds the configured card format, keeps
// it alive with a read once a minute while idle, and answers "ReadCard" (the card's data as
// "Tarjeta") and "WriteCard" (writes "Tarjeta"). A failing read or write is tried again:
// "NOTAG" on each of the first five failures, then 1006, or 1014 with "RESETDEVICE" and a
// fresh initialisation of the encoder when its last connect lies more than 300 s back.
#include <atomic>
#include <chrono>

#include "driver_skeleton.h"
#include "prog_cmd_library.h"
#include "request_values.h"
#include "velt/log_file_open.h"

namespace encodix {

class MyDriver : public CDriverSkeleton {
  public:
    enum { STATE_NOT_CONNECTED = 0, STATE_READY = 1, STATE_READING = 2, STATE_WRITING = 3 };

    // Loads the library; when it is unusable the set-up failure 1013 is recorded (init throws
    // it) and the trace log says why.
    MyDriver(VeltServer* server, int id, const char* name);
    // Frees the library once the worker has ended.
    ~MyDriver() override;

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int) override {}
    void fin(int) override {}
    void readConfig() override;
    void process() override;
    bool Ready() override;

  private:
    using Clock = std::chrono::steady_clock;

    // Opens the encoder and makes it hold the format; reinitialise does so even when
    // connected already.
    bool connect(bool reinitialise = false);
    void Idle();
    void ReadCard();
    void WriteCard();
    void FailingPass();
    // Answers the request, unless it was answered at once ("Sincro").
    void Answer(VECTOR_PARAMETERS& params, int code);
    void Event(const char* name, const char* value = nullptr);

    std::atomic<int> state{STATE_NOT_CONNECTED};
    RequestValues request;  // of the request being carried out
    std::atomic<int> error{0};
    char m_szFormat[16] = "A";
    char logFile[260] = {};
    LogFileNotice logNotice;  // a log file that cannot be used is reported once
    ProgCmdLibrary m_Encodix;
    int failureCount = 0;
    bool connected = false;
    int m_iPort = 0;
    // Monotonic times; none before the first connect and before the first keep-alive read.
    bool hasConnectTime = false;
    Clock::time_point connectTime;
    bool hasKeepAliveTime = false;
    Clock::time_point keepAliveTime;
};

}  // namespace encodix
