// Set-up of the SAX parsers and the parse of one message held in memory.
#include "protocol/parse_xml.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "log/log_file.h"

XmlPlatform::XmlPlatform() {
    xercesc::XMLPlatformUtils::Initialize("en_US");
}

XmlPlatform::~XmlPlatform() {
    xercesc::XMLPlatformUtils::Terminate();
}

ParseXML::ParseXML(RequestSink& sink) : handlers(sink, memory) {
    security.setEntityExpansionLimit(kEntityExpansionLimit);
    Build();
}

void ParseXML::Build() {
    // The old parsers go first, and with them what they left behind (a parse that ran out of
    // memory leaves blocks that nothing frees), before the new ones are counted.
    wellFormedParser.reset();
    parser.reset();
    memory.FreeAll();
    parser = std::make_unique<BudgetedParser>(memory);
    SetUp(*parser);
    wellFormedParser = std::make_unique<BudgetedParser>(memory);
    wellFormedParser->useScanner(xercesc::XMLUni::fgWFXMLScanner);
    SetUp(*wellFormedParser);
    builtBytes = memory.Live();
}

void ParseXML::SetUp(BudgetedParser& scanner) {
    // Messages are not validated: validity errors would be ignored like every other error,
    // and validating a message that names an external grammar leaks library memory.
    scanner.setValidationScheme(xercesc::SAXParser::Val_Never);
    scanner.setDoNamespaces(false);
    scanner.setDoSchema(false);
    scanner.setValidationSchemaFullChecking(false);
    scanner.setLoadExternalDTD(false);
    scanner.setDisableDefaultEntityResolution(true);
    scanner.setSecurityManager(&security);
    scanner.setDocumentHandler(&handlers);
    scanner.setErrorHandler(&handlers);
    scanner.setEntityResolver(&handlers);
    // With a handler for it the library reports the document type, which the parser charges.
    scanner.setDTDHandler(&handlers);
}

ParseXML::~ParseXML() {
    wellFormedParser.reset();
    parser.reset();
    memory.FreeAll();
}

namespace {

// Where a message's content starts: after a UTF-8 byte order mark and white space.
size_t ContentStart(const char* text, size_t length) {
    static const char kBom[] = "\xEF\xBB\xBF";
    size_t i = 0;
    if (length >= 3 && memcmp(text, kBom, 3) == 0) i = 3;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    return i;
}

}  // namespace

bool ParseXML::MayDeclareDocumentType(const char* text, size_t length) {
    static const char kDocType[] = "<!DOCTYPE";
    if (StartsInForeignEncoding(text, length)) return true;
    size_t i = ContentStart(text, length);
    if (i == length || text[i] != '<') return false;
    return memmem(text, length, kDocType, sizeof kDocType - 1) != nullptr;
}

bool ParseXML::IsNotMarkup(const char* text, size_t length) {
    size_t i = ContentStart(text, length);
    return (i == length || text[i] != '<') && !StartsInForeignEncoding(text, length);
}

bool ParseXML::StartsInForeignEncoding(const char* text, size_t length) {
    static const char kEbcdicXmlDecl[] = "\x4C\x6F\xA7\x94";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    if (length >= 2 &&
        ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE)))
        return true;
    if (length >= 4 && memcmp(text, kEbcdicXmlDecl, 4) == 0) return true;
    return memchr(text, 0, std::min<size_t>(length, 4)) != nullptr;
}

bool ParseXML::TakesFullScanner(const char* text, size_t length) {
    if (MayDeclareDocumentType(text, length)) return true;
    size_t equals = 0, markup = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '=' && ++equals >= kWellFormedEqualsLimit) return true;
        if (text[i] == '<' && ++markup >= kWellFormedMarkupLimit) return true;
    }
    return false;
}

unsigned int ParseXML::EntityExpansionLimit(const char* text, size_t length) {
    if (MayDeclareDocumentType(text, length)) return kEntityExpansionLimit;
    return static_cast<unsigned int>(std::min<size_t>(length, UINT_MAX));
}

int ParseXML::parse(const char* text, size_t length) {
    if (IsNotMarkup(text, length)) return 0;
    bool full = TakesFullScanner(text, length);
    return parseWith(full ? *parser : *wellFormedParser, text, length);
}

int ParseXML::parseFull(const char* text, size_t length) {
    return parseWith(*parser, text, length);
}

int ParseXML::parseWith(BudgetedParser& scanner, const char* text, size_t length) {
    handlers.resetDocument();
    int result = 0;
    try {
        ParseMemory::OpenParse open(memory, Budget(length));
        security.setEntityExpansionLimit(EntityExpansionLimit(text, length));
        scanner.SetMessage(text, length);
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text), length, "trama",
                                          false, &memory);
        scanner.parse(source);
    } catch (const xercesc::OutOfMemoryException&) {
        theLog.WriteLine("OutOfMemoryException");
        result = 5;
    } catch (const xercesc::XMLException&) {
        result = 4;
    } catch (const xercesc::SAXException&) {
        result = 4;
    }
    handlers.Release();
    // After running out of memory the library's parser is not fit to be used again.
    if (result == 5 || memory.Live() > builtBytes + kKeptBytes) {
        Build();
        ++rebuilds;
    }
    return result;
}
