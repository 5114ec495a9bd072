#pragma once
// A MIFARE DESFire card as the card sees it: the card (PICC) level with its master key and
// key settings, applications with their keys and key settings, standard data files with
// their access rights, and the legacy single-DES authentication, key change and plain data
// commands. Written from the card's side; the reader library hands it the native command
// frames the reader sends and returns its answers (status byte first).
//
// Authentication holds until the next selection, a change of the key that authenticated,
// a failed authentication or a reset (field off, card taken away, new activation).
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace masterrd_sim {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 8>;

class DesfireCard {
  public:
    explicit DesfireCard(const Bytes& uid);  // 7 bytes; factory state

    const Bytes& Uid() const { return uid; }
    // The session ends (power lost, new activation).
    void Reset();
    // Activation up to the native command level: the UID and the answer to select.
    Bytes Activate();
    // One native command frame; the answer, status byte first. With spoilRndA the second
    // authentication pass answers a wrong RndA'.
    Bytes Command(const Bytes& frame, bool spoilRndA = false);
    // True while the card waits for the second authentication pass.
    bool AwaitingAuthentication() const { return pending.active; }
    // Everything the card holds, on one line (keys, settings, files and their bytes).
    std::string Dump() const;

  private:
    struct DataFile {
        uint8_t comm = 0;
        uint8_t rights[2] = {0, 0};  // as sent: RW | change, then read | write (4 bits each)
        Bytes data;
    };
    struct Application {
        uint8_t aid[3] = {0, 0, 0};
        uint8_t settings = 0;
        std::vector<Key> keys;
        std::map<uint8_t, DataFile> files;
    };
    struct PendingAuthentication {
        bool active = false;
        int keyNumber = 0;
        Key rndB{};
    };

    Bytes Authenticate(const Bytes& frame);
    Bytes AuthenticateSecond(const Bytes& frame, bool spoilRndA);
    Bytes SelectApplication(const Bytes& frame);
    Bytes CreateApplication(const Bytes& frame);
    Bytes GetApplicationIds(const Bytes& frame);
    Bytes MoreApplicationIds();
    Bytes GetFileIds(const Bytes& frame);
    Bytes CreateDataFile(const Bytes& frame);
    Bytes ChangeKey(const Bytes& frame);
    Bytes WriteData(const Bytes& frame);
    Bytes ReadData(const Bytes& frame);

    // The keys of the selected level (the card's one master key, or the application's).
    std::vector<Key>& Keys();
    uint8_t Settings() const;
    // May the session touch the file with this access? (read: 0, write: 1)
    bool Allowed(const DataFile& file, bool write) const;
    Key RandomBlock();

    Bytes uid;
    std::vector<Key> piccKeys;  // one key
    uint8_t piccSettings = 0x0F;
    std::vector<Application> applications;
    // Session.
    int selected = -1;  // index of the selected application; -1: card level
    int authenticatedKey = -1;
    Key sessionKey{};
    PendingAuthentication pending;
    size_t moreIdsFrom = 0;  // > 0: GetApplicationIDs continues there
    std::mt19937_64 random;
};

// CRC_A of ISO/IEC 14443-3 over bytes, low byte first.
std::array<uint8_t, 2> CrcA(const uint8_t* data, size_t length);

std::string Hex(const uint8_t* data, size_t length, const char* between = "");

}  // namespace masterrd_sim
