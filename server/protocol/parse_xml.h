#pragma once
// The message parser: SAX parsers built once and reused for every client message, whose
// callbacks hand the requests of each message to a RequestSink. No external DTD is loaded,
// no external entity is fetched and entity expansion is bounded.
//
// A message without a document type declaration has no grammar to build: it goes to a
// scanner that only checks that it is well-formed, at a fraction of the full scanner's cost
// (which builds a new, empty grammar for every message). Both hand on the same requests for
// such a message. A message that is not markup (read as UTF-8, it does not start with '<')
// stops at its first character in either scanner, having handed on nothing: it is not given
// to the library at all. A message that declares a document type, or whose encoding may hide
// one, takes the full scanner, and so does a message with much markup: the well-formedness scanner
// looks for a repeated attribute by comparing each with all before it, a cost that grows with
// the square of their count (the full scanner's grows with the count), and the two scanners
// take different amounts of memory for each element, so that only a message with little
// markup is sure to stay within its budget (below) in both.
//
// Each parse has a memory budget in proportion to the message's length (see ParseMemory), to
// which the work of its attributes and of its document type is charged too (see
// BudgetedParser): a message that would take more, expanding its entities or having the
// library copy attribute defaults onto many elements for instance, stops there as one that
// does not parse. The parsers keep the buffers a message made them grow; after a message that
// left them holding much, or that ran out of its budget, they are built anew, so that one
// long message does not keep its memory for the life of the server.
#include <cstddef>
#include <memory>
#include <xercesc/util/SecurityManager.hpp>

#include "protocol/budgeted_parser.h"
#include "protocol/mem_parse_handlers.h"
#include "protocol/parse_memory.h"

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
    // At most this many entity references are expanded in a message that may declare a
    // document type (and with it entities that refer to others). The library counts the
    // references to "&amp;", "&lt;" and the like as well; in a message without a document
    // type there are no others, each takes four bytes of the message or more, and their count
    // is not limited.
    static const int kEntityExpansionLimit = 100;
    static unsigned int EntityExpansionLimit(const char* text, size_t length);
    // What one parse may take: this much and this many times the message's length, 17 MiB
    // for the longest message a client may send (1 MiB). The library holds text as two bytes
    // a character and takes some hundreds of bytes for each attribute and element: a message
    // of 1 MiB of plain text or binary data takes about 5 MiB, one of 2,000 attributes or
    // 2,000 nested elements about 1 MiB.
    static const size_t kBudgetBase = 1024 * 1024;
    static const size_t kBudgetPerByte = 16;
    // A message with this many '=' (attributes) or this many '<' (elements, comments, ...)
    // takes the full scanner.
    static const size_t kWellFormedEqualsLimit = 100;
    static const size_t kWellFormedMarkupLimit = 1000;
    // The parsers are built anew once they hold this much more than when they were built.
    static const size_t kKeptBytes = 256 * 1024;

    explicit ParseXML(RequestSink& sink);
    ~ParseXML();
    ParseXML(const ParseXML&) = delete;
    ParseXML& operator=(const ParseXML&) = delete;

    // Parses one message of length bytes (its terminating NUL not included; the text is not
    // copied). Returns 0 when the parse ran to its end or stopped at a malformed spot, 4 when
    // the parser raised an XML exception, 5 when it ran out of memory (of its budget).
    int parse(const char* text, size_t length);
    // The same with the full scanner whatever the message holds.
    int parseFull(const char* text, size_t length);
    // Whether a message may declare a document type: it starts in an encoding that is not
    // ASCII's superset, or it starts with '<' (after a UTF-8 byte order mark and white space)
    // and holds "<!DOCTYPE".
    static bool MayDeclareDocumentType(const char* text, size_t length);
    // Whether a message is not markup: read as UTF-8 (it does not start in a foreign
    // encoding), it is empty or does not start with '<' after a UTF-8 byte order mark and
    // white space. parse returns 0 for it at once.
    static bool IsNotMarkup(const char* text, size_t length);
    // Whether a message starts with what makes the library read it in an encoding that is not
    // ASCII's superset: a UTF-16 byte order mark, "<?xm" in EBCDIC, or a NUL among its first
    // four bytes (UTF-16 or UCS-4 without a byte order mark).
    static bool StartsInForeignEncoding(const char* text, size_t length);
    // Whether parse gives the message to the full scanner: it may declare a document type,
    // or it holds kWellFormedEqualsLimit '=' or kWellFormedMarkupLimit '<' or more.
    static bool TakesFullScanner(const char* text, size_t length);
    // The memory budget of a message of length bytes.
    static size_t Budget(size_t length) { return kBudgetBase + kBudgetPerByte * length; }

    // Bytes the parsers hold now, and the most the last parse took.
    size_t HeldBytes() const { return memory.Live(); }
    size_t LastParsePeak() const { return memory.ParsePeak(); }
    // Times the parsers were built anew after a message.
    int Rebuilds() const { return rebuilds; }

  private:
    int parseWith(BudgetedParser& scanner, const char* text, size_t length);
    void Build();
    void SetUp(BudgetedParser& scanner);

    XmlPlatform platform;
    ParseMemory memory;
    MemParseHandlers handlers;
    xercesc::SecurityManager security;
    std::unique_ptr<BudgetedParser> parser;
    std::unique_ptr<BudgetedParser> wellFormedParser;
    size_t builtBytes = 0;
    int rebuilds = 0;
};
