#pragma once
// Entry point of the client I/O pump: one complete message of a client (the text up to its
// terminating NUL) is parsed and its requests are answered on that client.
#include <cstddef>

#include "protocol/parse_xml.h"
#include "protocol/request_handlers.h"

class VELTClient;

// The parser with the request handlers it feeds. Used by one thread at a time.
class ClientMessages {
  public:
    ClientMessages() : parser(requests) {}

    // Makes the client the current client and parses the message (length bytes, without its
    // NUL). Returns the parser's result (0, 4 or 5).
    int OnMessage(VELTClient* client, const char* text, size_t length);

  private:
    ClientRequests requests;
    ParseXML parser;
};

// The process-wide message handling, built on first use. Called by the client I/O pump only.
int DispatchMessage(VELTClient* client, const char* text, size_t length);
