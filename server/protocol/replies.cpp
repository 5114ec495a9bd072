// Reply and event texts, built by plain concatenation with apostrophe-delimited attributes.
#include "protocol/replies.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "protocol/encoded_text.h"
#include "velt/errcode.h"

namespace {

size_t TextLength(const char* data, int length) {
    if (!data || length <= 0) return 0;
    return strnlen(data, static_cast<size_t>(length));
}

// A parameter's text as an attribute value.
std::string EscapedValue(const PARAMETER& p) {
    return EscapeAttribute(p.data, TextLength(p.data, p.length));
}

// name='value' with the value escaped (no trailing blank).
void AppendAttribute(std::string& out, const char* name, const std::string& escapedValue) {
    out += name;
    out += "='";
    out += escapedValue;
    out += "'";
}

bool NameStartByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

bool NameByte(unsigned char c) {
    return NameStartByte(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 0xB7;
}

// An XML name when its bytes are read as ISO-8859-1.
bool IsXmlName(const char* name) {
    const unsigned char* c = reinterpret_cast<const unsigned char*>(name);
    if (!c || !NameStartByte(*c)) return false;
    for (++c; *c; ++c)
        if (!NameByte(*c)) return false;
    return true;
}

// The attribute names an element carries. An element may hold each name once (a repeated
// attribute makes the whole reply ill-formed), so a later value of a carried name goes into
// the element's Params instead; so does a value whose name is no XML name.
class ElementNames {
  public:
    ElementNames(std::initializer_list<const char*> fixed) : names_(fixed.begin(), fixed.end()) {}
    // True when the element can carry name and does not carry it yet; it carries it from
    // now on.
    bool Take(const char* name) {
        if (!IsXmlName(name)) return false;
        if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
        names_.emplace_back(name);
        return true;
    }

  private:
    std::vector<std::string> names_;
};

// A text value whose name the element already carries, as a Param of Type 'TEXT'. The
// value is one a plug-in gives raw for an attribute, so it is escaped here.
void AppendRepeatedParam(std::string& params, const PARAMETER& p) {
    params += "<Param Name='";
    params += EscapeAttribute(p.name);
    params += "' Type='TEXT'>";
    params += EscapeContent(p.data, TextLength(p.data, p.length));
    params += "</Param>";
}

// Closes an element whose attributes are written: self-closed when no value was repeated,
// else with a Params child holding the repeated values.
void CloseWithRepeats(std::string& out, const char* element, const std::string& params) {
    if (params.empty()) {
        out += "/>";
        return;
    }
    out += "><Params>" + params + "</Params></";
    out += element;
    out += ">";
}

bool IsEncodedKind(int type) {
    return type >= ENC_HEXA && type <= ENC_XXENCODE;
}

// Bytes a binary value holds (raw bytes of any kind but 2 to 5).
size_t RawLength(const PARAMETER& p) {
    return p.data && p.length > 0 ? static_cast<size_t>(p.length) : 0;
}

// Values that give this many characters or more are left out of the text of a reply built to
// be queued: it takes their buffers over and writes them only as it is sent (OutText).
const size_t kPieceFrom = 16 * 1024;

// Characters length bytes give as they are (OutText::kAsIs) or encoded.
size_t ValueSize(size_t length, int encoding) {
    return encoding == OutText::kAsIs ? length : EncodedLength(encoding, length);
}

// The first length bytes of the parameter's value in a buffer of the reply's own: the
// parameter's buffer when this list alone holds the parameter (which is left empty), else a
// copy.
char* TakeData(PARAMETER& p, size_t length) {
    if (p.RefCount() <= 1) {
        char* data = p.data;
        p.data = nullptr;
        p.length = 0;
        return data;
    }
    char* copy = static_cast<char*>(ServerAlloc(length));
    memcpy(copy, p.data, length);
    return copy;
}

// Appends length bytes of data as they are or encoded, as text.
void AppendCopy(OutText& out, const char* data, size_t length, int encoding) {
    if (encoding == OutText::kAsIs) {
        out.Append(data, length);
        return;
    }
    char piece[8192];
    size_t total = EncodedLength(encoding, length);
    for (size_t at = 0; at < total;) {
        size_t n = EncodeRange(encoding, data, length, at, piece, sizeof piece);
        out.Append(piece, n);
        at += n;
    }
}

// The first length bytes of the parameter's value, as they are or encoded: a large one taken
// over when take is set, else copied.
void AppendValue(OutText& out, PARAMETER& p, size_t length, int encoding, bool take) {
    if (take && p.data && ValueSize(length, encoding) >= kPieceFrom)
        out.AppendBuffer(TakeData(p, length), length, encoding);
    else
        AppendCopy(out, p.data, length, encoding);
}

// The data of a Param: text, and text already in the client's encoding, as it is; text in
// another encoding decoded first; raw bytes (type 1, or any kind no codec knows, as
// ConvertParameter takes them) encoded.
void AppendParamData(OutText& out, PARAMETER& p, int clientEncoding, bool take) {
    if (!p.IsBinary() || p.type == clientEncoding) {
        AppendValue(out, p, TextLength(p.data, p.length), OutText::kAsIs, take);
    } else if (IsEncodedKind(p.type)) {
        int byteCount = 0;
        char* bytes = DecodeBinary(p.type, p.data ? p.data : "",
                                   static_cast<int>(TextLength(p.data, p.length)), &byteCount);
        if (!bytes) return;
        size_t length = static_cast<size_t>(byteCount);
        if (take && EncodedLength(clientEncoding, length) >= kPieceFrom) {
            out.AppendBuffer(bytes, length, clientEncoding);
        } else {
            AppendCopy(out, bytes, length, clientEncoding);
            ServerFree(bytes);
        }
    } else {
        AppendValue(out, p, RawLength(p), clientEncoding, take);
    }
}

// At least the characters the Response of these parameters takes within its GenericResponse
// as text (escaping makes a character at most six; with take, large values are no text), so
// that one allocation holds it.
size_t ReplyCapacity(int code, const char* action, const VECTOR_PARAMETERS& params,
                     int clientEncoding, bool take) {
    const size_t kEscaped = 6;  // "&apos;"
    size_t size = 256 + strlen(GetErrorText(code)) + kEscaped * (action ? strlen(action) : 0);
    for (int i = 0; i < params.Count(); ++i) {
        const PARAMETER* p = params.Get(i);
        if (!p) continue;
        size += 64 + kEscaped * strnlen(p->name, sizeof p->name);
        size_t text = TextLength(p->data, p->length);
        size_t value;
        if (IsResponseAttribute(*p))
            value = kEscaped * text;
        else if (!p->IsBinary() || p->type == clientEncoding)
            value = text;
        else if (IsEncodedKind(p->type))  // decodes to fewer bytes than it has characters
            value = EncodedLength(clientEncoding, text);
        else
            value = EncodedLength(clientEncoding, RawLength(*p));
        if (!take || IsResponseAttribute(*p) || value < kPieceFrom) size += value;
    }
    return size;
}

std::string OwnerBody(const char* element, const std::string& attributes) {
    return std::string("<") + element + " " + attributes + "/>";
}

std::string RequestedAttributes(const char* ownerAddress) {
    return "Value='Requested' ClientIP='" + EscapeAttribute(ownerAddress) + "'";
}

// Host names may hold "--", which may not appear inside a comment.
std::string CommentSafe(const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        if (*c == '-' && !out.empty() && out.back() == '-') continue;
        out += *c;
    }
    return out;
}

}  // namespace

std::string ParameterText(const PARAMETER& p) {
    return std::string(p.data ? p.data : "", TextLength(p.data, p.length));
}

namespace {

// What a GenericResponse with a body holds before the body.
void AppendBodyStart(std::string& out, int code) {
    out += "Valid='";
    out += code == ERR_OK ? "true" : "false";
    out += "' ErrorCode='";
    out += std::to_string(code);
    out += "'>";
    if (code != ERR_OK) {
        out += "<Message>";
        out += GetErrorText(code);
        out += "</Message>";
    }
}

const char kGenericResponseEnd[] = "</GenericResponse>";

}  // namespace

std::string BuildGenericResponse(int code, const std::string& body, int deviceId) {
    std::string out = "<GenericResponse ";
    if (deviceId != -1) out += " DeviceId='" + std::to_string(deviceId) + "' ";
    if (!body.empty()) {
        AppendBodyStart(out, code);
        out += body;
        out += kGenericResponseEnd;
    } else if (code != ERR_OK) {
        out += "Valid='false' ErrorCode='" + std::to_string(code) + "'><Message>" +
               GetErrorText(code) + "</Message></GenericResponse>";
    } else {
        out += "Valid='true' ErrorCode='0' />";
    }
    return out;
}

std::string BuildEvent(int deviceId, const char* event, const char* value, const char* body) {
    std::string out = "<Event DeviceId='" + std::to_string(deviceId) + "' Event='";
    out += EscapeAttribute(event);
    if (value) out += "' Value='" + EscapeAttribute(value);
    if (!body) {
        out += "'/>";
    } else {
        out += "'>";
        out += body;
        out += "</Event>";
    }
    return out;
}

bool IsResponseAttribute(const PARAMETER& p) {
    return p.type == ENC_TEXT && p.length <= 64;
}

namespace {

// The Response element appended to out, which holds plain text so far; with take, the buffers
// of large values are taken over (AppendParamData).
void WriteResponse(OutText& out, int deviceId, const char* action, const VECTOR_PARAMETERS& params,
                   int clientEncoding, bool take) {
    std::string& text = out.Plain();  // the attributes come before any value taken over
    text += "<Response DeviceId='";
    text += std::to_string(deviceId);
    text += "' Action='";
    text += EscapeAttribute(action);
    text += "' ";
    // The attributes first; the values that go into the Params child follow, in their order.
    std::vector<bool> inParams(static_cast<size_t>(std::max(params.Count(), 0)), false);
    bool anyParam = false;
    ElementNames names{"DeviceId", "Action"};
    for (int i = 0; i < params.Count(); ++i) {
        const PARAMETER* p = params.Get(i);
        if (!p) continue;
        if (IsResponseAttribute(*p) && names.Take(p->name)) {
            AppendAttribute(text, p->name, EscapedValue(*p));
            text += " ";
        } else {
            inParams[i] = true;
            anyParam = true;
        }
    }
    if (!anyParam) {
        text += "/>";
        return;
    }
    text += "><Params BinaryEncoding='";
    text += GetEncodingName(clientEncoding);
    text += "'>";
    for (int i = 0; i < params.Count(); ++i) {
        PARAMETER* p = params.Get(i);
        if (!p || !inParams[i]) continue;
        if (IsResponseAttribute(*p)) {
            std::string repeated;
            AppendRepeatedParam(repeated, *p);
            out += repeated;
            continue;
        }
        out += "<Param Name='";
        out += EscapeAttribute(p->name);
        out += "' Type='";
        out += p->IsBinary() ? "BINARY" : "TEXT";
        out += "'>";
        AppendParamData(out, *p, clientEncoding, take);
        out += "</Param>";
    }
    out += "</Params></Response>";
}

}  // namespace

std::string BuildResponse(int deviceId, const char* action, const VECTOR_PARAMETERS& params,
                          int clientEncoding) {
    OutText out;
    out.Plain().reserve(ReplyCapacity(ERR_OK, action, params, clientEncoding, false));
    WriteResponse(out, deviceId, action, params, clientEncoding, false);
    return std::move(out.Plain());  // nothing taken over: all of it is text
}

OutText BuildResponseReply(int code, int deviceId, const char* action, VECTOR_PARAMETERS& params,
                           int clientEncoding) {
    OutText out;
    std::string& text = out.Plain();
    text.reserve(ReplyCapacity(code, action, params, clientEncoding, true));
    text += "<GenericResponse ";
    AppendBodyStart(text, code);  // a Response is never empty
    WriteResponse(out, deviceId, action, params, clientEncoding, true);
    out += kGenericResponseEnd;
    return out;
}

std::string BuildDiscoDevice(const VECTOR_PARAMETERS& info) {
    std::string out = "<Device ";
    std::string repeats;
    ElementNames names{};
    for (int i = 0; i < info.Count(); ++i) {
        const PARAMETER* p = info.Get(i);
        if (!p) continue;
        if (!names.Take(p->name)) {
            AppendRepeatedParam(repeats, *p);
            continue;
        }
        AppendAttribute(out, p->name, EscapedValue(*p));
        out += " ";
    }
    CloseWithRepeats(out, "Device", repeats);
    return out;
}

std::string BuildDisco(const std::string& deviceElements) {
    return "<Disco><Devices>" + deviceElements + "</Devices></Disco>";
}

std::string BuildStatus(const VECTOR_PARAMETERS& status) {
    std::string out = "<Status ";
    std::string repeats;
    ElementNames names{};
    bool first = true;
    for (int i = 0; i < status.Count(); ++i) {
        const PARAMETER* p = status.Get(i);
        if (!p) continue;
        if (!names.Take(p->name)) {
            AppendRepeatedParam(repeats, *p);
            continue;
        }
        if (!first) out += " ";
        first = false;
        AppendAttribute(out, p->name, EscapedValue(*p));
    }
    CloseWithRepeats(out, "Status", repeats);
    return out;
}

std::string BuildStatusRequested(const char* ownerAddress) {
    return OwnerBody("Status", RequestedAttributes(ownerAddress));
}

std::string BuildStatusNotRequested() {
    return OwnerBody("Status", "Value='Not Requested'");
}

std::string BuildDescription(const char* errorText) {
    return OwnerBody("Description", "Value='" + EscapeAttribute(errorText) + "'");
}

std::string BuildDescriptionRequested(const char* ownerAddress) {
    return OwnerBody("Description", RequestedAttributes(ownerAddress));
}

std::string BuildDescriptionNotRequested() {
    return OwnerBody("Description", "Value='Not Requested'");
}

std::string BuildBinaryEncodingAccepted(int encoding) {
    return std::string("<BinaryEncoding Accepted='") + GetEncodingName(encoding) + "'/>";
}

std::string BuildPolicyDocument(const char* hostName) {
    return std::string("<?xml version='1.0'?>") +
           "<!DOCTYPE cross-domain-policy SYSTEM "
           "'http://www.adobe.com/xml/dtds/cross-domain-policy.dtd'>" +
           "<!-- Policy file for xmlsocket://" + CommentSafe(hostName ? hostName : "") + " -->" +
           "<cross-domain-policy>" + "<allow-access-from domain='*' to-ports='*'/>" +
           "</cross-domain-policy>";
}

std::string BuildPolicyDocument() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return BuildPolicyDocument(host);
}
