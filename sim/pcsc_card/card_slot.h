#pragma once
// The card side of one vpcd reader slot. vpcd (the virtual PC/SC reader driver, in server
// mode) listens on one TCP port per slot; a card is laid on the reader by connecting to
// that port and taken off by closing the connection. Every message either way is a
// 2-byte big-endian length and its payload. From the reader, a 1-byte payload is control
// (00 power off, 01 power on, 02 reset: no answer; 04: answer the ATR) and a longer one is
// a command APDU, answered with the response APDU.
//
// A slot serves its card on a thread of its own; the card object is used only there.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card.h"

namespace pcsc_sim {

// vpcd's first slot; slot n listens on kVpcdPort + n.
constexpr int kVpcdPort = 35963;

class CardSlot {
  public:
    explicit CardSlot(int port = kVpcdPort, std::string host = "127.0.0.1");
    CardSlot(const CardSlot&) = delete;
    CardSlot& operator=(const CardSlot&) = delete;
    ~CardSlot();

    // Lays card on the reader (ends an earlier insertion first). Tries to connect until
    // the reader listens, at most timeout; false when it never did.
    bool Insert(std::shared_ptr<Card> card,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Takes the card off: closes the connection. Returns at once when none is open.
    void Remove();
    // The connection is open (neither Remove, a fault, nor the reader ended it).
    bool Inserted() const;
    // Waits until the connection has ended, at most timeout.
    bool WaitRemoved(std::chrono::milliseconds timeout);

    // Faults, applied from the next message on.
    // Each answer (ATR or response APDU) is sent after this delay.
    void SetAnswerDelay(std::chrono::milliseconds delay);
    // Each answer is written one byte per send.
    void SetOneByteWrites(bool on);
    // Each response APDU is cut to its first byte.
    void SetOneByteAnswers(bool on);
    // After n more command APDUs have been answered, the next one takes the card off
    // without an answer (negative: never).
    void RemoveAfterCommands(int n);

    // Hex texts of the command APDUs received since the last Insert, in order.
    std::vector<std::string> Commands() const;
    // Waits until at least n command APDUs have been received, at most timeout.
    bool WaitCommands(size_t n, std::chrono::milliseconds timeout) const;
    // Power-on, reset and power-off orders received since the last Insert.
    int Restarts() const;

  private:
    void Serve(int fd, int stopFd, std::shared_ptr<Card> card);
    bool SendFrame(int fd, int stopFd, const Bytes& payload);
    void Finish();

    const int port;
    const std::string host;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::thread server;
    int stopFd = -1;
    bool open = false;
    std::chrono::milliseconds answerDelay{0};
    bool oneByteWrites = false;
    bool oneByteAnswers = false;
    int commandsBeforeRemoval = -1;
    std::vector<std::string> commands;
    int restarts = 0;
};

}  // namespace pcsc_sim
