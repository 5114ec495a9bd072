#pragma once
// The Tessera device: a serial reader module (libMasterRD.so) that reads and writes
// MIFARE DESFire cards. "ReadCard" reads the card, system and version numbers of card
// file 1 (or, failing that, the 4-byte UID); "WriteCard" writes them, formatting a card
// that lacks the application first. Every success raises "Tag" with the serial number.
#include <atomic>
#include <cstdint>
#include <memory>

#include "card_keys.h"
#include "desfire.h"
#include "driver_skeleton.h"
#include "masterrd_library.h"
#include "vendor_library.h"

namespace tessera {

class MyDriver : public CDriverSkeleton {
  public:
    enum State {
        ST_NOT_INITIALIZED = 0,
        ST_READY = 1,
        ST_READING_CARD = 2,
        ST_WRITING_CARD = 3,
    };

    MyDriver(VeltServer* server, int id, const char* name);
    ~MyDriver() override;

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int threadIndex) override;
    void fin(int threadsRunning) override;
    void readConfig() override {}
    void process() override;
    bool Ready() override;

  private:
    bool AutoScan();
    void TakeRequest();
    void parseParameters(VECTOR_PARAMETERS& params);
    void ReadPass(CardInfo& info);
    void WritePass(CardInfo& info);
    bool readCard(CardInfo& info);
    bool readUID();
    bool writeCard(CardInfo& info);
    void addCardSN(VECTOR_PARAMETERS& list, const CardInfo& info);
    void PassFailed();
    void PassSucceeded();
    void BuildCardLayer();
    void FieldPause(int ms);

    std::unique_ptr<DESFire> card;  // built on the first read or write
    std::atomic<int> m_iState{ST_NOT_INITIALIZED};
    int m_iFailures = 0;
    bool m_bLoaded = false;
    VendorLibrary library;
    MasterRDBinding binding;
    char cardNumber[17];
    char systemNumber[17];
    char versionNumber[17];
    int m_iInvertOrder = 0;
    int m_iHexadecimal = 1;
    CardKeys keys;
    bool m_bKeysReported = false;
    uint8_t sessionKey[kKeySize] = {};
};

}  // namespace tessera
