#pragma once
// The device of a PC/SC reader plug-in: it opens the configured reader, watches it for card
// presence, and on "ReadCard", "ReadDocument" or "ReadAll" waits for a card (nine polls at
// most) and reports it. What a found card yields is the plug-in's (ReadCard below); the
// states, requests, events, status and the reader's connection are the same for every
// PC/SC plug-in and live here.
//
// Settings (device name as section): "NAME", the reader to use (exact name, slot suffix
// included); empty or unknown selects the first reader.
//
// Events: "CONNECTED" (the reader opened again after a failure), "DISCONNECTED" (a
// presence poll failed), "CARD_PRESENT" "0" (idle: the card was taken off, or the first
// poll found none; reading: every poll that finds none) and what the plug-in raises.
#include <atomic>

#include "driver_skeleton.h"
#include "scard_mgr.h"
#include "wake_relay.h"

namespace pcsc_device {

class PcscDevice : public CDriverSkeleton {
  public:
    enum State : int {
        ST_NOT_INITIALIZED = 0,
        ST_READY = 1,
        ST_READING_CARD = 2,
        ST_READING_DOCUMENT = 3,
        ST_READING_ALL = 4,
        ST_WRITING_CARD = 5,  // never entered: "WriteCard" is refused at once
    };

    // plugin: the plug-in's name, first word of its debug texts ("Chipsy"); api: the
    // smart-card service.
    PcscDevice(VeltServer* server, int id, const char* name, const char* plugin,
               pcsc::PcscApi& api = pcsc::SystemPcsc());
    // Stops the worker (at most 10 s), then releases the reader.
    ~PcscDevice() override;

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int index) override;
    void fin(int running) override;
    void readConfig() override {}
    void process() override;
    bool Ready() override;

  protected:
    // After a successful poll that found a card while reading: the plug-in's events and
    // response parameters for the card. The result is the read's: true answers 0 with list,
    // false 1006 without parameters.
    virtual bool ReadCard(VECTOR_PARAMETERS& list) = 0;

    // Raises an event of this device (value may be nullptr: none).
    void Event(const char* name, const char* value = nullptr);
    bool ReadsCard() const { return iState == ST_READING_CARD || iState == ST_READING_ALL; }
    bool ReadsDocument() const { return iState == ST_READING_DOCUMENT || iState == ST_READING_ALL; }

    std::atomic<int> iState{ST_NOT_INITIALIZED};
    pcsc::CSCardmgr* pCardMgr;
    int iRetries = 0;
    char szAtrHex[73] = "";  // ATR of the last poll as hex text
    int iAtrLength = 0;
    BYTE abAtr[64] = {};
    char szReaderName[260] = "";
    // Presence the last successful poll saw: -1 none yet, 0 no card, 1 a card.
    int iLastPresence = -1;

  private:
    bool AutoScan();
    // One presence poll; the card's data when the presence changed (or forced). False when
    // the poll failed or ReadCard did.
    bool GetDeviceStatus(VECTOR_PARAMETERS& list, bool forced);
    bool readCardData(VECTOR_PARAMETERS& list);
    void TakeRequest();
    void StartRead(const char* action);
    void ReadingPass();
    void Answer(VECTOR_PARAMETERS& list, int code);

    const char* const plugin;
    WakeRelay relay;
};

}  // namespace pcsc_device
