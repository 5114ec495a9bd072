#pragma once
// The server's message handling: one complete message of a client (the text up to its
// terminating NUL) is parsed and its requests are answered on that client.
#include <cstddef>

#include "core/message_handler.h"
#include "protocol/parse_xml.h"
#include "requests/request_handlers.h"

class VELTClient;

// The parser with the request handlers it feeds. Used by one thread at a time (the pump).
class ClientMessages : public MessageHandler {
  public:
    ClientMessages() : parser(requests) {}

    // Makes the client the current client and parses the message (length bytes, without its
    // NUL). Returns the parser's result (0, 4 or 5).
    int OnMessage(VELTClient* client, const char* text, size_t length);

    void HandleMessage(VELTClient* client, const char* text, size_t length) override {
        OnMessage(client, text, length);
    }
    // The parser built itself anew (after a long message) since last asked.
    bool TakeFreedMuch() override;

  private:
    ClientRequests requests;
    ParseXML parser;
    int rebuildsSeen = 0;
};
