#pragma once
// The message parser: SAX parsers built once and reused for every client message, whose
// callbacks hand the requests of each message to a RequestSink. No external DTD is loaded,
// no external entity is fetched and entity expansion is bounded.
//
// A message without a document type declaration has no grammar to build: it goes to a
// scanner that only checks that it is well-formed, at a fraction of the full scanner's cost
// (which builds a new, empty grammar for every message). Both hand on the same requests for
// such a message; a message that declares a document type, or whose encoding may hide one,
// takes the full scanner.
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
    // The same with the full scanner whatever the message holds.
    int parseFull(const char* text, size_t length);
    // Whether a message may declare a document type: it does not start with '<' (after a
    // UTF-8 byte order mark and white space), so its encoding is not known to be ASCII's
    // superset, or it holds "<!DOCTYPE".
    static bool MayDeclareDocumentType(const char* text, size_t length);

  private:
    int parseWith(xercesc::SAXParser& scanner, const char* text, size_t length);
    void SetUp(xercesc::SAXParser& scanner);

    XmlPlatform platform;
    MemParseHandlers handlers;
    xercesc::SecurityManager security;
    std::unique_ptr<xercesc::SAXParser> parser;
    std::unique_ptr<xercesc::SAXParser> wellFormedParser;
};
