/*
 * Parses a text with Xerces-C and reports the name of its outermost element and the first error
 * met. One parser pair and one handler object serve every call, so the handler's results are
 * cleared before each parse and copied out after it. Calls must therefore not overlap.
 */
#include "xml_check.h"

#include <memory>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

namespace {

// A null pointer gives an empty string, and each code unit from 0x80 up becomes one '?', so U+00E9
// reads as "?".
std::string Narrow(const XMLCh* text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

class Checker : public xercesc::HandlerBase {
  public:
    // Only a start tag met at depth 0 sets the name: in <a><b/></a>, a is stored and b arrives at
    // depth 1.
    void startElement(const XMLCh* const name, xercesc::AttributeList&) override {
        if (depth++ == 0) element = Narrow(name);
    }
    void endElement(const XMLCh* const) override { --depth; }
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException& e) override { Note(e); }
    void fatalError(const xercesc::SAXParseException& e) override { Note(e); }
    // An external entity reads as empty, so no file or network access happens. The parser deletes
    // the returned source, but not the static buffer, which it is told not to adopt.
    xercesc::InputSource* resolveEntity(const XMLCh* const, const XMLCh* const) override {
        static const XMLByte kNothing[1] = {0};
        return new xercesc::MemBufInputSource(kNothing, 0, "none", false);
    }
    void Reset() {
        depth = 0;
        element.clear();
        problem.clear();
    }

    int depth = 0;
    std::string element;
    std::string problem;

  private:
    void Note(const xercesc::SAXParseException& e) {
        if (problem.empty())
            problem = Narrow(e.getMessage()) + " at column " + std::to_string(e.getColumnNumber());
    }
};

// A text with a document type goes to the library's full scanner, any other to its
// well-formedness scanner, which checks the same at a fraction of the cost (it builds no
// grammar).
struct Parser {
    Parser() {
        // Has to run before any other Xerces use, so the parsers are made in this body.
        xercesc::XMLPlatformUtils::Initialize();
        full = Make();
        wellFormed = Make();
        wellFormed->useScanner(xercesc::XMLUni::fgWFXMLScanner);
    }
    std::unique_ptr<xercesc::SAXParser> Make() {
        auto sax = std::make_unique<xercesc::SAXParser>();
        sax->setValidationScheme(xercesc::SAXParser::Val_Never);
        sax->setDoNamespaces(false);
        sax->setLoadExternalDTD(false);
        sax->setDisableDefaultEntityResolution(true);
        sax->setDocumentHandler(&checker);
        sax->setErrorHandler(&checker);
        sax->setEntityResolver(&checker);
        return sax;
    }
    xercesc::SAXParser& For(const std::string& text) {
        return text.find("<!DOCTYPE") == std::string::npos ? *wellFormed : *full;
    }
    Checker checker;
    std::unique_ptr<xercesc::SAXParser> full;
    std::unique_ptr<xercesc::SAXParser> wellFormed;
};

}  // namespace

bool WellFormedLatin1(const std::string& text, std::string& element, std::string& problem) {
    static Parser* parser = new Parser();  // kept for the whole run
    parser->checker.Reset();
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                      "reply", false);
    static const XMLCh kLatin1[] = {u'I', u'S', u'O', u'-', u'8', u'8', u'5', u'9', u'-', u'1', 0};
    // Takes precedence over an encoding named in the text's own XML declaration.
    source.setEncoding(kLatin1);
    try {
        parser->For(text).parse(source);
    } catch (...) {
        // An error already noted is kept, being more specific than this fallback.
        if (parser->checker.problem.empty()) parser->checker.problem = "parser exception";
    }
    element = parser->checker.element;
    problem = parser->checker.problem;
    return problem.empty() && !element.empty();
}
