// The document type's work on a message charged to the parse's budget, and the weighing of
// the message's entity references before they are expanded.
#include "protocol/budgeted_parser.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <xercesc/framework/XMLNotationDecl.hpp>
#include <xercesc/internal/XMLReader.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/DTD/DTDAttDef.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>
#include <xercesc/validators/common/ContentSpecNode.hpp>

namespace {

size_t Add(size_t a, size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

size_t Times(size_t a, size_t b) {
    return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b;
}

size_t Length(const XMLCh* text) {
    return text ? xercesc::XMLString::stringLen(text) : 0;
}

// Characters that end an entity name (or show that an '&' starts none).
template <typename Char>
bool EndsName(Char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '&':
        case '<':
        case '>':
        case '"':
        case '\'':
        case '%':
        case ';':
            return true;
        default:
            return false;
    }
}

// The next entity reference "&name;" of text from at on: true with the name's span.
template <typename Char>
bool NextReference(const Char* text, size_t length, size_t& at, size_t& nameStart,
                   size_t& nameEnd) {
    while (at < length) {
        if (text[at++] != '&') continue;
        size_t end = at;
        while (end < length && !EndsName(text[end])) ++end;
        if (end < length && text[end] == ';' && end > at && text[at] != '#') {
            nameStart = at;
            nameEnd = end;
            at = end + 1;
            return true;
        }
        at = end;
    }
    return false;
}

// UTF-8 of a name, as a message in UTF-8 (or ASCII) spells it.
std::string Utf8(const XMLCh* name) {
    std::string out;
    for (size_t i = 0; name[i]; ++i) {
        uint32_t c = name[i];
        if (c >= 0xD800 && c < 0xDC00 && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Whether the message's bytes spell its markup in ASCII (UTF-8, the ISO-8859 family and the
// like): it starts with '<' after a UTF-8 byte order mark and white space. A message cannot
// hold a NUL byte, so it is never UTF-16 or UTF-32.
bool SpelledInAscii(const char* text, size_t length) {
    size_t i = 0;
    if (length >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF') i = 3;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    return i < length && text[i] == '<';
}

// Where the internal subset of a message's document type ends: just past its closing ']'
// (0 when it is not found). Literals, comments and processing instructions are skipped whole.
size_t EndOfInternalSubset(const char* text, size_t length) {
    static const char kDocType[] = "<!DOCTYPE";
    const char* doctype =
        static_cast<const char*>(memmem(text, length, kDocType, sizeof kDocType - 1));
    if (!doctype) return 0;
    size_t at = static_cast<size_t>(doctype - text) + sizeof kDocType - 1;
    auto skipPast = [&](const char* end) {
        const char* found =
            static_cast<const char*>(memmem(text + at, length - at, end, strlen(end)));
        at = found ? static_cast<size_t>(found - text) + strlen(end) : length;
    };
    bool inSubset = false;
    while (at < length) {
        char c = text[at];
        if (c == '"' || c == '\'') {
            const void* close = memchr(text + at + 1, c, length - at - 1);
            at = close ? static_cast<size_t>(static_cast<const char*>(close) - text) + 1 : length;
        } else if (inSubset && length - at >= 4 && memcmp(text + at, "<!--", 4) == 0) {
            at += 4;
            skipPast("-->");
        } else if (inSubset && length - at >= 2 && memcmp(text + at, "<?", 2) == 0) {
            at += 2;
            skipPast("?>");
        } else if (c == '[' && !inSubset) {
            inSubset = true;
            ++at;
        } else if (c == ']' && inSubset) {
            return at + 1;
        } else if (c == '>' && !inSubset) {
            return 0;  // no internal subset
        } else {
            ++at;
        }
    }
    return 0;
}

bool Predefined(const std::string& name) {
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

}  // namespace

BudgetedParser::BudgetedParser(ParseMemory& memory)
    : xercesc::SAXParser(nullptr, &memory), memory(memory) {}

void BudgetedParser::SetMessage(const char* messageText, size_t messageLength) {
    text = messageText;
    length = messageLength;
    entities.clear();
    largestValue = 0;
    readerCost = kReaderCost;
    ChargeReaders();
}

void BudgetedParser::ChargeReaders() {
    memory.ChargeBlocksOf(sizeof(xercesc::XMLReader),
                          Add(readerCost, Times(largestValue, kCharacterCost)));
}

void BudgetedParser::Charge(size_t characters, size_t items) {
    memory.Charge(Add(Times(items, kItemCost), Times(characters, kCharacterCost)));
}

size_t BudgetedParser::ExpansionBound(const char* text, size_t length,
                                      const std::vector<const xercesc::DTDEntityDecl*>& entities) {
    if (entities.empty()) return 0;
    const size_t n = entities.size();
    std::unordered_map<std::u16string, size_t> byName;
    for (size_t i = 0; i < n; ++i) byName.emplace(entities[i]->getName(), i);

    // What each entity expands to: its own text and what the references in it expand to. A
    // reference to itself, directly or not, the library refuses when it meets it.
    std::vector<size_t> expanded(n, 0);
    std::vector<char> state(n, 0);  // 0 not weighed, 1 being weighed, 2 weighed
    struct Frame {
        size_t entity;
        size_t at;   // where the search for references in its text goes on
        size_t sum;  // what it expands to so far
    };
    std::vector<Frame> stack;
    size_t largest = 0;
    for (size_t root = 0; root < n; ++root) {
        if (state[root]) continue;
        state[root] = 1;
        stack.push_back({root, 0, entities[root]->getValueLen()});
        while (!stack.empty()) {
            Frame& f = stack.back();
            const xercesc::DTDEntityDecl* e = entities[f.entity];
            const XMLCh* value = e->getValue();
            size_t start = 0, end = 0;
            if (value && NextReference(value, e->getValueLen(), f.at, start, end)) {
                auto it = byName.find(std::u16string(value + start, value + end));
                if (it == byName.end()) continue;
                size_t j = it->second;
                if (state[j] == 2)
                    f.sum = Add(f.sum, expanded[j]);
                else if (state[j] == 0) {
                    state[j] = 1;
                    stack.push_back({j, 0, entities[j]->getValueLen()});
                }
                continue;
            }
            size_t done = f.entity;
            expanded[done] = f.sum;
            state[done] = 2;
            if (f.sum > largest) largest = f.sum;
            stack.pop_back();
            if (!stack.empty()) stack.back().sum = Add(stack.back().sum, expanded[done]);
        }
    }

    // A message whose markup is not spelled in ASCII is not searched: its expansions are
    // charged as the library takes them (see ChargeBlocksOf).
    if (!SpelledInAscii(text, length)) return 0;
    // The references in the internal subset are not expanded there (but in attribute
    // defaults, charged as the library reads them).
    const size_t bodyStart = EndOfInternalSubset(text, length);
    std::unordered_map<std::string, size_t> byUtf8;
    for (size_t i = 0; i < n; ++i) byUtf8.emplace(Utf8(entities[i]->getName()), expanded[i]);
    size_t total = 0, at = bodyStart, start = 0, end = 0;
    while (NextReference(text, length, at, start, end)) {
        std::string name(text + start, end - start);
        auto it = byUtf8.find(name);
        if (it != byUtf8.end())
            total = Add(total, it->second);
        else if (!Predefined(name))
            total = Add(total, largest);  // a name the message spells in another encoding
    }
    return total;
}

void BudgetedParser::attDef(const xercesc::DTDElementDecl& elemDecl, const xercesc::DTDAttDef& def,
                            const bool ignore) {
    Charge(Length(def.getFullName()) + Length(def.getValue()));
    xercesc::SAXParser::attDef(elemDecl, def, ignore);
}

void BudgetedParser::doctypeComment(const XMLCh* const comment) {
    Charge(Length(comment));
    xercesc::SAXParser::doctypeComment(comment);
}

void BudgetedParser::doctypeDecl(const xercesc::DTDElementDecl& elemDecl,
                                 const XMLCh* const publicId, const XMLCh* const systemId,
                                 const bool hasIntSubset, const bool hasExtSubset) {
    Charge(Length(publicId) + Length(systemId));
    xercesc::SAXParser::doctypeDecl(elemDecl, publicId, systemId, hasIntSubset, hasExtSubset);
}

void BudgetedParser::doctypePI(const XMLCh* const target, const XMLCh* const data) {
    Charge(Length(target) + Length(data));
    xercesc::SAXParser::doctypePI(target, data);
}

void BudgetedParser::doctypeWhitespace(const XMLCh* const chars, const XMLSize_t count) {
    Charge(count);
    xercesc::SAXParser::doctypeWhitespace(chars, count);
}

void BudgetedParser::elementDecl(const xercesc::DTDElementDecl& decl, const bool isIgnored) {
    // Each node of the content model, and the names it holds.
    size_t nodes = 1, characters = 0;
    std::vector<const xercesc::ContentSpecNode*> pending;
    if (decl.getContentSpec()) pending.push_back(decl.getContentSpec());
    while (!pending.empty()) {
        const xercesc::ContentSpecNode* node = pending.back();
        pending.pop_back();
        ++nodes;
        if (node->getElement()) characters += Length(node->getElement()->getRawName());
        if (node->getFirst()) pending.push_back(node->getFirst());
        if (node->getSecond()) pending.push_back(node->getSecond());
    }
    Charge(characters, nodes);
    xercesc::SAXParser::elementDecl(decl, isIgnored);
}

void BudgetedParser::endIntSubset() {
    // Refused before any reference is expanded when they cannot all fit. Those of a message
    // spelled in ASCII are weighed one by one from here on, not each as the longest.
    memory.Require(Times(ExpansionBound(text, length, entities), kCharacterCost));
    if (SpelledInAscii(text, length)) largestValue = 0;
    readerCost = kReaderCost;
    ChargeReaders();
    xercesc::SAXParser::endIntSubset();
}

void BudgetedParser::entityDecl(const xercesc::DTDEntityDecl& decl, const bool isPEDecl,
                                const bool isIgnored) {
    Charge(Length(decl.getName()) + decl.getValueLen());
    if (!isPEDecl && !isIgnored) entities.push_back(&decl);
    if (!isIgnored && decl.getValueLen() > largestValue) {
        largestValue = decl.getValueLen();
        ChargeReaders();
    }
    xercesc::SAXParser::entityDecl(decl, isPEDecl, isIgnored);
}

void BudgetedParser::notationDecl(const xercesc::XMLNotationDecl& decl, const bool isIgnored) {
    Charge(Length(decl.getName()) + Length(decl.getPublicId()) + Length(decl.getSystemId()));
    xercesc::SAXParser::notationDecl(decl, isIgnored);
}

void BudgetedParser::resetDocType() {
    entities.clear();
    xercesc::SAXParser::resetDocType();
}

void BudgetedParser::startIntSubset() {
    readerCost = kDocumentTypeReaderCost;
    ChargeReaders();
    xercesc::SAXParser::startIntSubset();
}

void BudgetedParser::startAttList(const xercesc::DTDElementDecl& elemDecl) {
    Charge(0);
    xercesc::SAXParser::startAttList(elemDecl);
}
