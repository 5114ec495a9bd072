#pragma once
// The simulated reader modules behind the stand-in libMasterRD.so: one reader per COM port
// (by default one, on port 1), the card laid on each, the one port the library has open,
// every card ever laid (a card laid again keeps its state), the faults a test asked for and
// the log of calls. One lock guards it all: the library's exports run on the device's
// worker thread, the commands on the control socket's thread or the test's.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desfire_card.h"

namespace masterrd_sim {

class ReaderBank {
  public:
    ReaderBank();

    // --- the library's entry points (0 = done) ---
    int InitCom(int port, long baud);
    int ClosePort();
    int Light(int device, int colour);
    int Beep(int device, int time);
    int Request(int device, int mode, unsigned short* cardType);
    int Anticoll(int device, int bits, unsigned char* uid, unsigned char* length);
    int AntennaSta(int device, int mode);
    int InitType(int device, int type);
    int DesfireRst(int device, int mode, unsigned char* answer, unsigned char* length);
    int CosCommand(int device, const unsigned char* command, int length, unsigned char* answer,
                   unsigned char* answerLength);
    int Des(bool encipher, unsigned char* out, const unsigned char* in, long length,
            const unsigned char* key, long keyLength);
    // An entry point the plug-in never calls: logged, and it fails.
    int Uncalled(const char* name);

    // --- test commands (see README.md) ---
    std::string Command(const std::string& line);

  private:
    enum class Power { Off, Idle, Ready, Active };
    struct Card {
        bool desfire = false;
        Bytes uid;
        std::unique_ptr<DesfireCard> model;  // DESFire only
        Power power = Power::Off;
    };
    struct Reader {
        bool on = true;
        bool field = true;
        std::shared_ptr<Card> card;
    };

    // Caller holds the lock.
    void Log(const std::string& call);
    // At the start of an entry point: waits while the call is held, then tells whether it
    // is to fail.
    bool Enter(std::unique_lock<std::mutex>& g, const char* name);
    bool Failing(const char* name);
    Reader* OpenReader();               // the reader of the open port, when it is on
    Card* CardInField(Reader& reader);  // the card powered by the reader's field
    void SetField(Reader& reader, bool on);
    void Reset();

    std::string Lay(std::vector<std::string>& words);
    std::string Dump(const std::vector<std::string>& words);

    std::mutex lock;
    std::map<int, Reader> readers;
    int openPort = 0;                                    // 0: none
    std::map<std::string, std::shared_ptr<Card>> known;  // by UID in hexadecimal
    std::map<std::string, int> failNext;
    int tearIn = 0;  // the card command that tears, counted from 1; 0: none
    bool tearLost = false;
    int tears = 0;
    int spoilRndA = 0;
    std::deque<Bytes> forged;
    std::string holdName;  // the next call of this entry point waits for "release"
    bool released = true;
    int held = 0;  // calls waiting now
    std::condition_variable holdReleased;
    std::deque<std::string> calls;
};

ReaderBank& TheBank();

}  // namespace masterrd_sim
