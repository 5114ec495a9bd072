// Elements and attributes of a client message become request calls, parameters and values.
#include "protocol/mem_parse_handlers.h"

#include <algorithm>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/util/XMLString.hpp>

#include "protocol/text_convert.h"
#include "velt/errcode.h"

namespace {

// 63 characters and the terminating NUL exactly fill the 64 bytes of szParamName, so raising this
// limit means enlarging that array too.
const size_t kNameLimit = 63;
const size_t kEncodingsLimit = 255;
const size_t kEventsLimit = 1023;
const size_t kValueLimit = 1023;
// Room for a Param's text kept between messages; more is given back.
const size_t kKeptTextCapacity = 64 * 1024;
// What each attribute of an element costs the parse's budget: a fixed cost and a byte for
// each character of its name and value (the library copies it once onto the element); an
// attribute copied into a parameter costs as much again.
const size_t kAttributeCost = 64;
const size_t kAttributeCharacterCost = 1;

bool Is(const XMLCh* name, const char16_t* literal) {
    return xercesc::XMLString::equals(name, literal);
}

// The attribute's value as single-byte text, or nullptr-like absence reported by present.
std::string Attribute(xercesc::AttributeList& attributes, const char16_t* name, size_t limit,
                      bool* present = nullptr) {
    // The library gives null for an attribute the element lacks and an empty string for one
    // written as "". Both come back as empty text, so only present tells them apart.
    const XMLCh* value = attributes.getValue(name);
    if (present) *present = value != nullptr;
    return value ? ToSingleByte(value, limit) : std::string();
}

// Requests whose "DeviceId" attribute names their device.
bool CarriesDeviceId(const XMLCh* name) {
    static const char16_t* const kNames[] = {
        u"Request", u"Register", u"Unregister", u"Release",
        u"Invoke",  u"Abort",    u"Status",     u"GetErrorDescription"};
    for (const char16_t* n : kNames)
        if (Is(name, n)) return true;
    return false;
}

}  // namespace

// The parser calls this before each document. A message that broke off inside two open elements
// leaves iDepth at 2, and without the reset the next message's root would be taken for an inner
// element.
void MemParseHandlers::resetDocument() {
    iDepth = 0;
    szParamName[0] = '\0';
    iEncoding = ENC_TEXT;
    bBinary = false;
    sParamText.clear();
    actInvoke.name[0] = '\0';
    actInvoke.params.Clear();
    bInvokePending = false;
    iInvokeDeviceId = 0;
}

void MemParseHandlers::startElement(const XMLCh* const name, xercesc::AttributeList& attributes) {
    // The library has copied the attributes onto the element, the defaults of the document
    // type included: that work is charged for every element, and stays charged.
    size_t cost = 0;
    // DeviceId="12" costs 64 + 8 + 2 = 74.
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i)
        cost += kAttributeCost +
                kAttributeCharacterCost * (xercesc::XMLString::stringLen(attributes.getName(i)) +
                                           xercesc::XMLString::stringLen(attributes.getValue(i)));
    memory.Charge(cost);
    // The root is at depth 1 and names the request; whatever is nested deeper can only add to it.
    ++iDepth;
    if (iDepth == 1)
        StartRequest(name, attributes);
    else
        StartInner(name, attributes);
}

void MemParseHandlers::StartRequest(const XMLCh* name, xercesc::AttributeList& attributes) {
    bInvokePending = false;
    iInvokeDeviceId = 0;
    // Stays 0 for requests that name no device, such as Select or Disco.
    int id = 0;
    if (CarriesDeviceId(name)) id = ReadDecimal(Attribute(attributes, u"DeviceId", kValueLimit));

    if (Is(name, u"policy-file-request")) {
        sink.OnPolicyFileRequest();
    } else if (Is(name, u"Disco")) {
        sink.OnDisco();
    } else if (Is(name, u"Select")) {
        bool keepPresent = false;
        std::string encodings = Attribute(attributes, u"BinaryEncoding", kEncodingsLimit);
        std::string keep = Attribute(attributes, u"KeepConnection", kValueLimit, &keepPresent);
        // Three states reach the sink: KeepConnection="5" gives 1, "0" gives 0, and a missing
        // attribute gives -1.
        sink.OnSelect(encodings.c_str(), keepPresent ? (ReadDecimal(keep) != 0 ? 1 : 0) : -1);
    } else if (Is(name, u"Request")) {
        sink.OnRequest(id);
    } else if (Is(name, u"Register")) {
        sink.OnRegister(id, Attribute(attributes, u"Events", kEventsLimit).c_str());
    } else if (Is(name, u"Unregister")) {
        sink.OnUnregister(id, Attribute(attributes, u"Events", kEventsLimit).c_str());
    } else if (Is(name, u"Release")) {
        sink.OnRelease(id);
    } else if (Is(name, u"Invoke")) {
        StartInvoke(id, attributes);
    } else if (Is(name, u"Abort")) {
        sink.OnAbort(id);
    } else if (Is(name, u"Status")) {
        sink.OnStatus(id);
    } else if (Is(name, u"GetErrorDescription")) {
        int code = ReadDecimal(Attribute(attributes, u"ErrorCode", kValueLimit));
        const XMLCh* lang = attributes.getValue(u"Lang");
        // Charged at the size of the wide copy, before that copy is made: "en" costs 8 where
        // wchar_t has four bytes.
        if (lang) memory.Charge(xercesc::XMLString::stringLen(lang) * sizeof(wchar_t));
        std::wstring language = ToWide(lang);
        sink.OnGetErrorDescription(id, code, lang ? language.c_str() : nullptr);
    } else {
        sink.OnUnknownCommand();
    }
}

// Turns the start tag into the action's name and first parameters, ahead of those from Param
// elements. With DeviceId="1" Action="Print" Copies="2", the name is Print and Copies becomes a
// parameter. Nothing is sent yet: endElement does that.
void MemParseHandlers::StartInvoke(int id, xercesc::AttributeList& attributes) {
    actInvoke.name[0] = '\0';
    actInvoke.params.Clear();
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
        const XMLCh* attrName = attributes.getName(i);
        // Already read by StartRequest and handed in as id.
        if (Is(attrName, u"DeviceId")) continue;
        if (Is(attrName, u"Action")) {
            CopyName(actInvoke.name, ToSingleByte(attributes.getValue(i), kNameLimit).c_str());
            continue;
        }
        std::string value = ToSingleByte(attributes.getValue(i), kValueLimit);
        std::string paramName = ToSingleByte(attrName, kNameLimit);
        memory.Charge(kAttributeCost + kAttributeCharacterCost * (paramName.size() + value.size()));
        PARAMETER p(paramName.c_str(), value.c_str());
        actInvoke.params.Add(&p);
    }
    iInvokeDeviceId = id;
    bInvokePending = true;
}

void MemParseHandlers::StartInner(const XMLCh* name, xercesc::AttributeList& attributes) {
    if (Is(name, u"Params")) {
        // Hexadecimal holds when BinaryEncoding is missing or not one of the names below. Each
        // Params element starts from it again, so an earlier one's encoding does not carry over.
        iEncoding = ENC_HEXA;
        bool present = false;
        std::string kind = Attribute(attributes, u"BinaryEncoding", kValueLimit, &present);
        if (present) {
            if (kind == "MIME")
                iEncoding = ENC_MIME;
            else if (kind == "UUEncode")
                iEncoding = ENC_UUENCODE;
            else if (kind == "XXEncode")
                iEncoding = ENC_XXENCODE;
            else if (kind == "TEXT")
                iEncoding = ENC_TEXT;
        }
    } else if (Is(name, u"Param")) {
        // The encoding in force decides only when Type is missing. Under MIME a Param without Type
        // is binary; with Type present, only the exact value BINARY makes it so, whatever the
        // encoding.
        bBinary = iEncoding != ENC_TEXT;
        bool present = false;
        std::string type = Attribute(attributes, u"Type", kValueLimit, &present);
        if (present) bBinary = type == "BINARY";
        std::string paramName = Attribute(attributes, u"Name", kNameLimit, &present);
        if (present) CopyName(szParamName, paramName.c_str());
        sParamText.clear();
    }
}

void MemParseHandlers::characters(const XMLCh* const chars, const XMLSize_t length) {
    // Text counts only while a binary Param is open; white space between elements is dropped here.
    if (!bBinary) return;
    // The text grows as a string does, doubling its room; that room counts.
    size_t needed = sParamText.size() + length;
    if (needed > sParamText.capacity()) {
        // With 90 characters held in a room of 100, 20 more need 110, so the room becomes 200 and
        // 100 is charged. Only growth is charged: room kept from an earlier message costs nothing
        // again.
        size_t room = std::max(needed, 2 * sParamText.capacity());
        memory.Charge(room - sParamText.capacity());
        sParamText.reserve(room);
    }
    // The parser may deliver one Param's text in several calls, so each piece is appended and
    // decoding waits for the end tag.
    AppendSingleByte(sParamText, chars, length);
}

void MemParseHandlers::endElement(const XMLCh* const name) {
    if (Is(name, u"Param") && bBinary) {
        // An empty binary Param adds no parameter at all.
        if (!sParamText.empty()) {
            // The parameter keeps the decoded bytes, fewer than the text's characters.
            memory.Charge(sParamText.size());
            int byteCount = 0;
            char* bytes = DecodeBinary(iEncoding, sParamText.c_str(),
                                       static_cast<int>(sParamText.size()), &byteCount);
            // When decoding yields no bytes, the parameter is still added, with a null value and
            // length 0.
            PARAMETER p(szParamName, bytes, bytes ? byteCount : 0);
            actInvoke.params.Add(&p);
            // The decoded buffer belongs to this method and is freed only after the parameter has
            // been built from it and added.
            if (bytes) ServerFree(bytes);
        }
        bBinary = false;
        sParamText.clear();
    }
    --iDepth;
    // For Invoke, Params and Param the depth falls from 3 to 0, and only the root's end tag sends
    // the request. A message that stops before that tag never sends its Invoke.
    if (iDepth == 0 && bInvokePending) {
        bInvokePending = false;
        sink.OnInvoke(iInvokeDeviceId, actInvoke);
    }
}

void MemParseHandlers::Release() {
    actInvoke.params.Clear();
    // Clearing a string keeps its capacity, so a large one is swapped with an empty temporary that
    // frees the room.
    if (sParamText.capacity() > kKeptTextCapacity)
        std::string().swap(sParamText);
    else
        sParamText.clear();
}

// Returning null would let the parser open the system identifier itself, so an empty source is
// returned instead; the parser takes ownership of it.
xercesc::InputSource* MemParseHandlers::resolveEntity(const XMLCh* const, const XMLCh* const) {
    // Static because the source does not adopt the buffer (the final false) and outlives this
    // call.
    static const XMLByte kNothing[1] = {0};
    return new xercesc::MemBufInputSource(kNothing, 0, "refused", false);
}
