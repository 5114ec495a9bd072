#pragma once
// The device loop shared by the serial RFID readers on the reader link (Transpo and
// Lowband): connection by configured port or by scanning COM1 to COM39 and their rates,
// "ReadCard" and "WriteCard" with six attempts, "Sincro", cancel, the connection events
// and the status the server shows.
//
// States: 0 not connected, 1 ready, 2 reading, 3 writing. A request whose operation met a
// lost connection is kept and resumed once the reader is back. A cancelled request (Abort,
// Release, a replacing Invoke) or a stop sends nothing more for it, counts no failure and is
// not answered; only a write sequence that has written its first block runs to its end, so
// a tag never mixes new and old values.
#include <atomic>
#include <cstddef>
#include <mutex>

#include "driver_skeleton.h"
#include "reader_link.h"
#include "request_text.h"

namespace reader_link {

class CReaderDevice : public CDriverSkeleton {
  public:
    // `plugin` names the plug-in in diagnostic texts; `versionCap` is the longest reader
    // version text kept.
    CReaderDevice(VeltServer* server, int id, const char* name, CReaderLink::Build build,
                  const char* plugin, size_t versionCap);
    // Stops the worker, then closes the port.
    ~CReaderDevice() override;

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int threadIndex) override;
    void fin(int threadsRunning) override;
    void readConfig() override {}
    void process() override;
    bool Ready() override { return state.load() != 0; }

    int State() const { return state.load(); }

  protected:
    enum Outcome {
        kDone,    // the operation succeeded: answered with code 0
        kFailed,  // a failed attempt
        kGaveUp,  // cancel or stop: nothing more for this request
        kLost,    // the reader could not be connected: the request waits for it
    };

    // --- supplied by the device ---
    // Settings beyond "Puerto" and "Baudaje".
    virtual void ReadSettings() {}
    // The reader's version query; on success it sets the reader version.
    virtual bool QueryVersion() = 0;
    // The reader answered on the current port and rate; `scanned` when a scan found it.
    virtual void Found(bool scanned) = 0;
    // Takes the request's values (all but "Sincro").
    virtual void ReadRequest(VECTOR_PARAMETERS& params) = 0;
    // One idle pass's device work, before its 100 ms pause.
    virtual void Idle() {}
    virtual Outcome ReadCard(VECTOR_PARAMETERS& response) = 0;
    virtual Outcome WriteCard() = 0;
    // After the sixth failure: true when the tag is gone but the reader is there.
    virtual bool CardOff() { return false; }

    // --- for the device ---
    // Opens the configured port, or scans, walking the rates while the version query fails.
    bool Connect();
    // Cancel or stop asks the operation to end (never inside a committed write sequence).
    bool GivingUp() const;
    // Set while a write sequence must run to its end.
    void SetCommitted(bool on) { committed = on; }
    // The outcome of a failed command: kGaveUp when it failed because of a cancel or stop.
    Outcome FailedCommand() const { return GivingUp() ? kGaveUp : kFailed; }
    void SetReaderVersion(const char* text);
    // Writes "Baudaje" when the stored value is absent or differs from the current rate.
    void StoreRate();
    void Event(const char* name);

    CReaderLink link;
    int configuredPort = 0;
    const char* const plugin;

  private:
    void TakeRequest();
    void Respond(VECTOR_PARAMETERS& params, int code);
    void Finish(int operation, Outcome outcome, VECTOR_PARAMETERS& response);
    void AttemptFailed();
    void Disconnected();
    void WalkRate(bool scanning);
    void LinkPause(int ms);

    std::atomic<int> state{0};
    bool answerNow = false;
    int failures = 0;
    int kept = 0;  // the operation (2 or 3) of a request waiting for the reader, or 0
    std::atomic<bool> committed{false};
    std::mutex versionLock;
    char readerVersion[128] = {};
    const size_t versionCap;
};

}  // namespace reader_link
