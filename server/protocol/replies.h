#pragma once
// Every text the server sends to a client: the GenericResponse wrapper, events, the
// Response of an Invoke and the bodies of Disco, Status, GetErrorDescription, Select and the
// cross-domain policy. Replies are single-byte text with apostrophe-delimited attributes;
// every value written inside an attribute goes through EscapeAttribute (velt/escape.h). An
// element carries each attribute name once: a later text value of a name it already
// carries is written as a Param of Type 'TEXT' in the element's Params, in its place in the
// value order, escaped with EscapeContent. So is a value whose name cannot be an attribute
// name (not an XML name when read as ISO-8859-1: empty, a blank or a quote in it, a digit
// first, ...); a Param's Name is an escaped attribute value. The builders keep no state and
// may run on any thread.
#include <string>

#include "protocol/out_text.h"
#include "velt/escape.h"
#include "velt/parameter.h"

// The text a parameter holds: its bytes up to its first NUL, never past its length.
std::string ParameterText(const PARAMETER& p);

// Wraps a body into the GenericResponse of a result code. deviceId -1 leaves out the
// DeviceId attribute.
std::string BuildGenericResponse(int code, const std::string& body, int deviceId);

// The Event element. value and body may be nullptr; the body is written as given.
std::string BuildEvent(int deviceId, const char* event, const char* value, const char* body);

// True for a response parameter written as an attribute of the Response element: text
// whose length, counting its NUL, is at most 64 bytes.
bool IsResponseAttribute(const PARAMETER& p);

// The Response element (not yet wrapped) for an action's response parameters, sent to a
// client whose binary encoding is clientEncoding (ENC_HEXA or ENC_MIME). Parameters are
// taken as they are and not changed:
//   - text of at most 64 bytes: an attribute, unless the element already carries its name
//     (DeviceId, Action or an earlier parameter's) or the name is no XML name: then a Param
//     of Type 'TEXT' with the text escaped by EscapeContent;
//   - longer text: a Param of Type 'TEXT' with the text unchanged;
//   - type 1 (raw bytes): a Param of Type 'BINARY' with the bytes encoded in clientEncoding;
//   - type 2 to 5 (text already encoded in that kind): written unchanged when the kind is
//     clientEncoding, otherwise decoded from its kind and encoded in clientEncoding.
// A parameter already passed through the client's ConvertParameter (type == encoding, data
// the encoded text) is therefore written unchanged; one of any other kind is taken as raw
// bytes, as ConvertParameter takes it.
std::string BuildResponse(int deviceId, const char* action, const VECTOR_PARAMETERS& params,
                          int clientEncoding);
// The whole reply to a device's response, to be queued: the Response wrapped in the
// GenericResponse of the code without a DeviceId, the same text as
// BuildGenericResponse(code, BuildResponse(...), -1). A value of 16 KiB or more as sent is not
// written into the text: the reply takes its buffer over (the parameter, when this list alone
// holds it, is left empty; else the buffer is copied) and encodes it only as it is sent, so a
// reply of megabytes costs about one pass over its bytes.
OutText BuildResponseReply(int code, int deviceId, const char* action, VECTOR_PARAMETERS& params,
                           int clientEncoding);

// Disco: one Device element per ready device from its GetDiscoInfo list, then the whole
// document from the concatenated Device elements. A repeated name in the list goes into a
// Params child of its Device element, like a repeated name of a Response; so does one in
// a Status list.
std::string BuildDiscoDevice(const VECTOR_PARAMETERS& info);
std::string BuildDisco(const std::string& deviceElements);

// Status bodies: the owner's view (the device's getStatus list), a device requested by
// another client (its address text), and a device without a local owner.
std::string BuildStatus(const VECTOR_PARAMETERS& status);
std::string BuildStatusRequested(const char* ownerAddress);
std::string BuildStatusNotRequested();

// Description bodies, in the same three cases.
std::string BuildDescription(const char* errorText);
std::string BuildDescriptionRequested(const char* ownerAddress);
std::string BuildDescriptionNotRequested();

// Select body naming the accepted encoding (ENC_HEXA or ENC_MIME).
std::string BuildBinaryEncodingAccepted(int encoding);

// The cross-domain policy document; the first form names the given host, the second the
// machine's host name.
std::string BuildPolicyDocument(const char* hostName);
std::string BuildPolicyDocument();
