#pragma once
// A SAX parser whose work on a message's document type is charged to the parse's budget.
//
// A document type can make the library work far beyond the message's own length: parameter
// entities expand declarations, comments and white space again at every reference, and
// general entities expand at every reference, in attribute values and attribute defaults
// too, where the library says nothing of it. So, for the rest of the parse (never given back):
// - each declaration, comment, processing instruction and run of white space of the document
//   type is charged as it is read (what a parameter entity expands to included): a fixed cost
//   for each and two bytes a character;
// - each entity the library expands is charged as it starts to read it (it takes a reader for
//   each), before any of it is expanded: a fixed cost and, until the internal subset has
//   ended, a higher one and two bytes a character of the longest entity declared so far;
// - once the internal subset has ended, every entity reference in the rest of the message is
//   weighed as the whole text it expands to (the entities it refers to included): a message
//   whose references cannot fit what is left of its budget, at two bytes a character, is
//   refused there, before any is expanded. A message whose markup is not spelled in ASCII is
//   not searched: each of its expansions is charged as the longest entity instead.
#include <cstddef>
#include <string>
#include <vector>
#include <xercesc/parsers/SAXParser.hpp>

#include "protocol/parse_memory.h"

class BudgetedParser : public xercesc::SAXParser {
  public:
    // What one declaration, comment, processing instruction, run of white space or attribute
    // is charged beyond two bytes for each of its characters.
    static const size_t kItemCost = 64;
    static const size_t kCharacterCost = 2;
    // What each entity expansion costs beyond its characters (the library sets up a reader
    // of some 160 KiB for each): more within the document type, where a parameter entity of
    // a few characters may be referenced as often as the message has room for.
    static const size_t kReaderCost = 1024;
    static const size_t kDocumentTypeReaderCost = 16 * 1024;

    explicit BudgetedParser(ParseMemory& memory);

    // The message about to be parsed (its bytes stay the caller's).
    void SetMessage(const char* text, size_t length);

    // The most that the entity references of the message (spelled in ASCII) may expand to,
    // in characters, the entities' own references included, given the general entities
    // declared; SIZE_MAX stands for more than can be counted.
    static size_t ExpansionBound(const char* text, size_t length,
                                 const std::vector<const xercesc::DTDEntityDecl*>& entities);

    void attDef(const xercesc::DTDElementDecl& elemDecl, const xercesc::DTDAttDef& attDef,
                const bool ignore) override;
    void doctypeComment(const XMLCh* const comment) override;
    void doctypeDecl(const xercesc::DTDElementDecl& elemDecl, const XMLCh* const publicId,
                     const XMLCh* const systemId, const bool hasIntSubset,
                     const bool hasExtSubset) override;
    void doctypePI(const XMLCh* const target, const XMLCh* const data) override;
    void doctypeWhitespace(const XMLCh* const chars, const XMLSize_t length) override;
    void elementDecl(const xercesc::DTDElementDecl& decl, const bool isIgnored) override;
    void endIntSubset() override;
    void entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl,
                    const bool isIgnored) override;
    void notationDecl(const xercesc::XMLNotationDecl& notDecl, const bool isIgnored) override;
    void resetDocType() override;
    void startAttList(const xercesc::DTDElementDecl& elemDecl) override;
    void startIntSubset() override;

  private:
    void Charge(size_t characters, size_t items = 1);
    void ChargeReaders();

    ParseMemory& memory;
    size_t largestValue = 0;  // the longest value of an entity declared (while it counts)
    size_t readerCost = kReaderCost;
    const char* text = nullptr;
    size_t length = 0;
    std::vector<const xercesc::DTDEntityDecl*> entities;  // the general entities declared
};
