#pragma once
// The document scanner device: on "ReadDocument" the scanner library acquires and analyses
// one document; the answer carries its fields, the outcome of its security tests and, when
// the client wants it, the holder's photo.
#include <atomic>
#include <memory>

#include "driver_skeleton.h"
#include "icar_library.h"

namespace idvista {

class MyDriver : public CDriverSkeleton {
  public:
    enum State { ST_NOT_INITIALIZED = 0, ST_READY = 1, ST_READING_DOCUMENT = 2 };

    MyDriver(VeltServer* server, int id, const char* name);
    ~MyDriver() override;

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char* textOut, int code, const wchar_t* language) override;
    void inicio(int threadIndex) override;
    void fin(int threadsRunning) override;
    void readConfig() override {}
    void process() override;
    bool Ready() override;

  private:
    bool AutoScan();
    void TakeRequest();
    void RetryInitialisation();
    void readDocument();
    void addPhoto(const IcarOutput& output);
    void addOutputFields(const IcarOutput& output);
    // Raises ERROR with the pending library error's text; false when none is pending.
    bool ReportLibraryError();
    void RaiseError(const char* value);
    void Trace(const char* text);

    std::shared_ptr<IcarLibrary> icar;  // nullptr when the library could not be bound

    std::atomic<int> m_iState{ST_NOT_INITIALIZED};
    char* m_pFoto = nullptr;
    int m_bFoto = 0;
    int m_iFotoSize = 0;
    int m_iFotoWidth = 0;
    int m_iFotoHeight = 0;
    int m_iAcqDevice = -1;
    int m_bSendFoto = 1;
    int m_iInitAttempts = 0;
    bool m_bNotValidated = false;
    int m_iErrorCode = 0;
};

}  // namespace idvista
