// Reply and event texts, built by plain concatenation with apostrophe-delimited attributes.
#include "protocol/replies.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "velt/errcode.h"

namespace {

// A buffer from the codecs, given back to the server's heap when it goes out of scope.
struct HeapText {
    char* p;
    ~HeapText() {
        if (p) ServerFree(p);
    }
};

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
    params += "<Param Name='" + EscapeAttribute(p.name) + "' Type='TEXT'>" +
              EscapeContent(p.data, TextLength(p.data, p.length)) + "</Param>";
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

// The data of a binary Param in the client's encoding.
std::string BinaryParamData(const PARAMETER& p, int clientEncoding) {
    if (p.type == clientEncoding) return ParameterText(p);
    if (p.type == ENC_BINARY) {
        HeapText text{EncodeBinary(clientEncoding, p.data, p.data ? p.length : 0)};
        return text.p ? std::string(text.p) : std::string();
    }
    int byteCount = 0;
    std::string encoded = ParameterText(p);
    HeapText bytes{
        DecodeBinary(p.type, encoded.c_str(), static_cast<int>(encoded.size()), &byteCount)};
    HeapText text{EncodeBinary(clientEncoding, bytes.p, bytes.p ? byteCount : 0)};
    return text.p ? std::string(text.p) : std::string();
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

std::string BuildGenericResponse(int code, const std::string& body, int deviceId) {
    std::string out = "<GenericResponse ";
    if (deviceId != -1) out += " DeviceId='" + std::to_string(deviceId) + "' ";
    if (!body.empty()) {
        out += "Valid='";
        out += code == ERR_OK ? "true" : "false";
        out += "' ErrorCode='" + std::to_string(code) + "'>";
        if (code != ERR_OK) out += std::string("<Message>") + GetErrorText(code) + "</Message>";
        out += body;
        out += "</GenericResponse>";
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

std::string BuildResponse(int deviceId, const char* action, const VECTOR_PARAMETERS& params,
                          int clientEncoding) {
    std::string out = "<Response DeviceId='" + std::to_string(deviceId) + "' Action='" +
                      EscapeAttribute(action) + "' ";
    std::string paramsText;
    ElementNames names{"DeviceId", "Action"};
    for (int i = 0; i < params.Count(); ++i) {
        const PARAMETER* p = params.Get(i);
        if (!p) continue;
        if (IsResponseAttribute(*p)) {
            if (names.Take(p->name)) {
                AppendAttribute(out, p->name, EscapedValue(*p));
                out += " ";
            } else {
                AppendRepeatedParam(paramsText, *p);
            }
            continue;
        }
        paramsText += "<Param Name='" + EscapeAttribute(p->name) + "' Type='";
        paramsText += p->IsBinary() ? "BINARY" : "TEXT";
        paramsText += "'>";
        paramsText += p->IsBinary() ? BinaryParamData(*p, clientEncoding) : ParameterText(*p);
        paramsText += "</Param>";
    }
    if (!paramsText.empty()) {
        out += "><Params BinaryEncoding='";
        out += GetEncodingName(clientEncoding);
        out += "'>" + paramsText + "</Params></Response>";
    } else {
        out += "/>";
    }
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
