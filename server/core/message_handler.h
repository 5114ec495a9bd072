#pragma once
// What the client I/O pump does with each message a client completes. The server's request
// handling implements it; the pump is handed one when the server starts.
#include <cstddef>

class VELTClient;

class MessageHandler {
  public:
    virtual ~MessageHandler() = default;

    // One complete message of the client: length bytes without its terminating NUL (a NUL
    // follows them). Runs on the pump's thread; the replies go into the client's queue.
    virtual void HandleMessage(VELTClient* client, const char* text, size_t length) = 0;
    // True, once, after messages whose handling freed much memory: the pump then has the
    // free memory given back to the system.
    virtual bool TakeFreedMuch() { return false; }
};
