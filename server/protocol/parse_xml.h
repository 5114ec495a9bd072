#pragma once
// The message parser: one SAX parser, built once and reused for every client message, whose
// callbacks hand the requests of each message to a RequestSink. No external DTD is loaded,
// no external entity is fetched and entity expansion is bounded.
#include <cstddef>
#include <memory>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "protocol/mem_parse_handlers.h"

// Keeps the XML platform initialised while it lives (initialisations nest).
class XmlPlatform {
  public:
    XmlPlatform();
    ~XmlPlatform();
    XmlPlatform(const XmlPlatform&) = delete;
    XmlPlatform& operator=(const XmlPlatform&) = delete;
};

class ParseXML {
  public:
    // At most this many entity references are expanded in one message.
    static const int kEntityExpansionLimit = 100;

    explicit ParseXML(RequestSink& sink);
    ~ParseXML();
    ParseXML(const ParseXML&) = delete;
    ParseXML& operator=(const ParseXML&) = delete;

    // Parses one message of length bytes (its terminating NUL not included; the text is not
    // copied). Returns 0 when the parse ran to its end or stopped at a malformed spot, 4 when
    // the parser raised an XML exception, 5 when it ran out of memory.
    int parse(const char* text, size_t length);

  private:
    XmlPlatform platform;
    MemParseHandlers handlers;
    xercesc::SecurityManager security;
    std::unique_ptr<xercesc::SAXParser> parser;
};
