// Byte-exact reply texts, and well-formedness of replies that carry awkward device texts.
#include "protocol/replies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "velt/errcode.h"

namespace {

// A parameter list built from (name, value, type) rows; type 0 rows are text.
struct Row {
    const char* name;
    // A std::string rather than a C string, so that a binary row can hold NUL bytes, as kBytes
    // does.
    std::string value;
    int type;
};

// Adds the rows to the list in order. The PARAMETER objects live on the stack and are gone after
// each pass, so this relies on Add taking a copy and not keeping the pointer.
void Fill(VECTOR_PARAMETERS& list, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        if (r.type == ENC_BINARY) {
            // The explicit length carries bytes past an embedded NUL; with the text constructor
            // below, kBytes would end before its first byte.
            PARAMETER p(r.name, r.value.data(), static_cast<int>(r.value.size()));
            list.Add(&p);
        } else {
            PARAMETER p(r.name, r.value.c_str());
            // Set after construction, because the text constructor is not told the type. This is
            // how a row of hexadecimal or Base64 text is marked as already encoded.
            p.type = r.type;
            list.Add(&p);
        }
    }
}

// Builds a Response for the fixed device id 100, which is why that id appears in the expected
// texts. The encoding comes first here but last in BuildResponse.
std::string Response(int encoding, const char* action, const std::vector<Row>& rows) {
    VECTOR_PARAMETERS list;
    Fill(list, rows);
    return BuildResponse(100, action, list, encoding);
}

// The length 3 is needed because the first byte is NUL. In hexadecimal the bytes read 00ABFF. In
// Base64 their 24 bits split into 0, 10, 47 and 63, which gives AKv/.
const std::string kBytes("\x00\xAB\xFF", 3);
// These two lengths sit on either side of the limit for text values: 63 characters still fit in an
// attribute, 64 go to a Param.
const std::string k63(63, 'x');
const std::string k64(64, 'y');

// One exact-text check. The builder is kept as a function, so it runs inside the test body and not
// while the parameters are being registered.
struct Case {
    // Becomes part of the test's name through CaseName, so it must be unique within its
    // instantiation and made of letters and digits only, as GoogleTest requires.
    const char* what;
    std::function<std::string()> build;
    std::string expected;
};

// Has no state of its own. Every instantiation below feeds the same IsExact test, and its prefix
// tells the groups apart, as in Bodies/ReplyText.IsExact/DiscoEmpty.
class ReplyText : public ::testing::TestWithParam<Case> {};

// Compares whole strings, so spacing counts too: the two spaces before DeviceId in a
// GenericResponse and the space before some closing marks are part of what is checked.
TEST_P(ReplyText, IsExact) {
    EXPECT_EQ(GetParam().build(), GetParam().expected);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.what;
}

// A device id of -1 leaves the DeviceId attribute out. Code 0 gives Valid='true' and no Message;
// any other code here gives Valid='false' and a Message, which comes before the body. With code 0
// and an empty body the element closes itself.
INSTANTIATE_TEST_SUITE_P(
    GenericResponse, ReplyText,
    ::testing::Values(
        Case{"OkWithDeviceId", [] { return BuildGenericResponse(0, "", 100); },
             "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0' />"},
        Case{"OkWithoutDeviceId", [] { return BuildGenericResponse(0, "", -1); },
             "<GenericResponse Valid='true' ErrorCode='0' />"},
        Case{"ErrorWithoutBody", [] { return BuildGenericResponse(1005, "", -1); },
             "<GenericResponse Valid='false' ErrorCode='1005'><Message>Unknown "
             "command.</Message></GenericResponse>"},
        Case{"ErrorWithDeviceId", [] { return BuildGenericResponse(1000, "", 555); },
             "<GenericResponse  DeviceId='555' Valid='false' ErrorCode='1000'><Message>Device "
             "Id not found.</Message></GenericResponse>"},
        Case{"OkWithBody", [] { return BuildGenericResponse(0, "<Status Value='Ready'/>", 100); },
             "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0'><Status "
             "Value='Ready'/></GenericResponse>"},
        Case{"ErrorWithBody",
             [] { return BuildGenericResponse(1008, Response(ENC_HEXA, "Read", {}), -1); },
             "<GenericResponse Valid='false' ErrorCode='1008'><Message>No card "
             "found.</Message><Response DeviceId='100' Action='Read' /></GenericResponse>"},
        Case{"UnknownCode", [] { return BuildGenericResponse(1017, "", -1); },
             "<GenericResponse Valid='false' ErrorCode='1017'><Message>Unknown "
             "error</Message></GenericResponse>"}),
    CaseName);

// A null value or body is left out, but an empty body still gives an opening and a closing tag.
// Names and values are escaped, with control characters turned into "?" except tab, line feed and
// carriage return; 0x7F and ">" stay as they are. The body is inserted unchanged, so even its 0x02
// passes through, and the caller must supply finished markup.
INSTANTIATE_TEST_SUITE_P(
    Event, ReplyText,
    ::testing::Values(
        Case{"ValueNoBody", [] { return BuildEvent(100, "CARD", "1234", nullptr); },
             "<Event DeviceId='100' Event='CARD' Value='1234'/>"},
        Case{"NoValueNoBody", [] { return BuildEvent(100, "CARD", nullptr, nullptr); },
             "<Event DeviceId='100' Event='CARD'/>"},
        Case{"IdleRelease", [] { return BuildEvent(0, "Released", nullptr, nullptr); },
             "<Event DeviceId='0' Event='Released'/>"},
        Case{
            "BodyNoValue",
            [] { return BuildEvent(101, "DocumentReaded", nullptr, "<Doc a='1'>x &amp; y</Doc>"); },
            "<Event DeviceId='101' Event='DocumentReaded'><Doc a='1'>x &amp; y</Doc></Event>"},
        Case{"ValueAndBody", [] { return BuildEvent(101, "X", "v", "<b/>"); },
             "<Event DeviceId='101' Event='X' Value='v'><b/></Event>"},
        Case{"EmptyBody", [] { return BuildEvent(7, "X", nullptr, ""); },
             "<Event DeviceId='7' Event='X'></Event>"},
        Case{"EscapedValue", [] { return BuildEvent(7, "A&B", "O'Neil <x>", nullptr); },
             "<Event DeviceId='7' Event='A&amp;B' Value='O&apos;Neil &lt;x>'/>"},
        Case{"ControlCharacters",
             [] { return BuildEvent(7, "E\x01", "a\tb\nc\rd\x1F\x7F", "<b>\x02</b>"); },
             "<Event DeviceId='7' Event='E?' Value='a\tb\nc\rd?\x7F'><b>\x02</b></Event>"}),
    CaseName);

// Short text values become attributes of the Response; binary and long values become Param
// elements, whose Params element names the client's encoding. Without any Param the element closes
// itself and names no encoding.
INSTANTIATE_TEST_SUITE_P(
    Response, ReplyText,
    ::testing::Values(
        Case{"NoParameters", [] { return Response(ENC_HEXA, "Read", {}); },
             "<Response DeviceId='100' Action='Read' />"},
        Case{"TextAttributes",
             [] {
                 // An empty text is still written, as Sys='', and not dropped.
                 return Response(ENC_HEXA, "Read", {{"Serial", "1234", 0}, {"Sys", "", 0}});
             },
             "<Response DeviceId='100' Action='Read' Serial='1234' Sys='' />"},
        Case{"Text63IsAttribute",
             [] {
                 return Response(ENC_HEXA, "A", {{"T", k63, 0}});
             },
             "<Response DeviceId='100' Action='A' T='" + k63 + "' />"},
        Case{"Text64IsParam",
             [] {
                 return Response(ENC_HEXA, "A", {{"T", k64, 0}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='HEXA'><Param "
             "Name='T' Type='TEXT'>" +
                 k64 + "</Param></Params></Response>"},
        Case{"TextParamDataUnchanged",
             [] {
                 // The value has 18 characters of markup plus 64, so 82 in all, and becomes a
                 // Param. A long text under a name not used before is inserted unescaped, which
                 // lets a device send an XML document as the content; compare
                 // RepeatedNameIsEscapedTextParam, where the text is escaped.
                 return Response(ENC_MIME, "A", {{"Doc", "<a x='1'>&amp;</a>" + k64, 0}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='MIME'><Param "
             "Name='Doc' Type='TEXT'><a x='1'>&amp;</a>" +
                 k64 + "</Param></Params></Response>"},
        Case{"BytesInHexa",
             [] {
                 return Response(ENC_HEXA, "A", {{"B", kBytes, ENC_BINARY}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='HEXA'><Param "
             "Name='B' Type='BINARY'>00ABFF</Param></Params></Response>"},
        Case{"BytesInMime",
             [] {
                 return Response(ENC_MIME, "A", {{"B", kBytes, ENC_BINARY}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='MIME'><Param "
             "Name='B' Type='BINARY'>AKv/</Param></Params></Response>"},
        Case{"HexaKeptForHexaClient",
             [] {
                 // The lower-case digits must come back in lower case. The codec writes upper
                 // case, as BytesInHexa shows, so this proves that text already in the client's
                 // encoding is passed on without being decoded and encoded again.
                 return Response(ENC_HEXA, "A", {{"B", "00abff", ENC_HEXA}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='HEXA'><Param "
             "Name='B' Type='BINARY'>00abff</Param></Params></Response>"},
        Case{"HexaRecodedForMimeClient",
             [] {
                 // The digits are decoded to the bytes 00 AB FF and encoded again as AKv/, the
                 // same text that the raw bytes give in BytesInMime.
                 return Response(ENC_MIME, "A", {{"B", "00ABFF", ENC_HEXA}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='MIME'><Param "
             "Name='B' Type='BINARY'>AKv/</Param></Params></Response>"},
        Case{"MimeRecodedForHexaClient",
             [] {
                 return Response(ENC_HEXA, "A", {{"B", "AKv/", ENC_MIME}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='HEXA'><Param "
             "Name='B' Type='BINARY'>00ABFF</Param></Params></Response>"},
        Case{"MimeKeptForMimeClient",
             [] {
                 return Response(ENC_MIME, "A", {{"B", "AKv/", ENC_MIME}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='MIME'><Param "
             "Name='B' Type='BINARY'>AKv/</Param></Params></Response>"},
        Case{"UUEncodeIsHexCoded",
             [] {
                 // Data marked ENC_UUENCODE is read as hexadecimal digits, not as UUEncoded text,
                 // so 00ABFF becomes AKv/ for a Base64 client.
                 return Response(ENC_MIME, "A", {{"B", "00ABFF", ENC_UUENCODE}});
             },
             "<Response DeviceId='100' Action='A' ><Params BinaryEncoding='MIME'><Param "
             "Name='B' Type='BINARY'>AKv/</Param></Params></Response>"},
        Case{"MixedOrder",
             [] {
                 // Card is given second but written first, because attributes belong to the
                 // opening tag. Data and T, which both become Params, keep their order.
                 return Response(ENC_HEXA, "Read",
                                 {{"Data", kBytes, ENC_BINARY}, {"Card", "7", 0}, {"T", k64, 0}});
             },
             "<Response DeviceId='100' Action='Read' Card='7' ><Params BinaryEncoding='HEXA'>"
             "<Param Name='Data' Type='BINARY'>00ABFF</Param><Param Name='T' Type='TEXT'>" +
                 k64 + "</Param></Params></Response>"},
        Case{"EscapedActionAndValues",
             [] {
                 // Covers the three places where a caller's text lands between single quotes: the
                 // action, an attribute's value and a Param's name. An unescaped apostrophe in any
                 // of them would end the attribute early. The ">" is left as it is there.
                 return Response(ENC_HEXA, "R'<&",
                                 {{"Who", "O'Brien & <co>", 0}, {"N&'<", kBytes, ENC_BINARY}});
             },
             "<Response DeviceId='100' Action='R&apos;&lt;&amp;' Who='O&apos;Brien &amp; "
             "&lt;co>' ><Params BinaryEncoding='HEXA'><Param Name='N&amp;&apos;&lt;' "
             "Type='BINARY'>00ABFF</Param></Params></Response>"},
        Case{"RepeatedNameIsEscapedTextParam",
             [] {
                 // The second N is short, but its name is already an attribute and XML forbids the
                 // same attribute twice, so it moves to the Params after B. Its text is escaped
                 // for element content: ">" becomes &gt; while the apostrophe stays.
                 return Response(ENC_HEXA, "A",
                                 {{"N", "1", 0}, {"B", kBytes, ENC_BINARY}, {"N", "O'N & <b>", 0}});
             },
             "<Response DeviceId='100' Action='A' N='1' ><Params BinaryEncoding='HEXA'>"
             "<Param Name='B' Type='BINARY'>00ABFF</Param><Param Name='N' Type='TEXT'>O'N "
             "&amp; &lt;b&gt;</Param></Params></Response>"}),
    CaseName);

// Builds a Disco reply from one list of rows per device: each list becomes a Device element, and
// the joined elements are then wrapped once. No devices gives an empty Devices element.
std::string Disco(const std::vector<std::vector<Row>>& devices) {
    std::string elements;
    for (const auto& rows : devices) {
        VECTOR_PARAMETERS info;
        Fill(info, rows);
        elements += BuildDiscoDevice(info);
    }
    return BuildDisco(elements);
}

std::string Status(const std::vector<Row>& rows) {
    VECTOR_PARAMETERS list;
    Fill(list, rows);
    return BuildStatus(list);
}

// Status and Device follow the same rules for names, but their spacing differs: Device has a space
// before its closing "/>" or ">", Status has none. Their Params element carries no BinaryEncoding,
// unlike that of a Response.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReplyText,
    ::testing::Values(
        Case{"DiscoEmpty", [] { return Disco({}); }, "<Disco><Devices></Devices></Disco>"},
        Case{"DiscoWithAndWithoutSerial",
             [] {
                 // The attributes keep the order of the rows, and the second device, which has no
                 // DeviceSN row, gets no such attribute instead of an empty one.
                 return Disco({{{"Version", "1.2.0.0", 0},
                                {"Type", "Reader", 0},
                                {"Name", "Door", 0},
                                {"DeviceId", "100", 0},
                                {"DeviceSN", "SN-1", 0}},
                               {{"Version", "1.2.0.0", 0},
                                {"Operation", "Event", 0},
                                {"Name", "Gate & Co", 0},
                                {"DeviceId", "101", 0}}});
             },
             "<Disco><Devices><Device Version='1.2.0.0' Type='Reader' Name='Door' "
             "DeviceId='100' DeviceSN='SN-1' /><Device Version='1.2.0.0' Operation='Event' "
             "Name='Gate &amp; Co' DeviceId='101' /></Devices></Disco>"},
        Case{"StatusOwnedTwoValues",
             [] {
                 return Status({{"Value", "Ready", 0}, {"Card", "O'K", 0}});
             },
             "<Status Value='Ready' Card='O&apos;K'/>"},
        Case{"StatusRepeatedName",
             [] {
                 // The first Value stays the attribute, so a client that reads only attributes
                 // sees Ready. Busy is kept as a Param, and Card remains an attribute although it
                 // comes after the repeated name.
                 return Status({{"Value", "Ready", 0}, {"Value", "Busy", 0}, {"Card", "1", 0}});
             },
             "<Status Value='Ready' Card='1'><Params><Param Name='Value' "
             "Type='TEXT'>Busy</Param></Params></Status>"},
        Case{"DiscoRepeatedName",
             [] {
                 return Disco({{{"Name", "Own", 0}, {"Name", "Door", 0}, {"DeviceId", "100", 0}}});
             },
             "<Disco><Devices><Device Name='Own' DeviceId='100' ><Params><Param Name='Name' "
             "Type='TEXT'>Door</Param></Params></Device></Devices></Disco>"},
        Case{"StatusOwnedOneValue",
             [] {
                 return Status({{"Value", "Busy", 0}});
             },
             "<Status Value='Busy'/>"},
        Case{"StatusRequested", [] { return BuildStatusRequested("127.0.0.1:50000"); },
             "<Status Value='Requested' ClientIP='127.0.0.1:50000'/>"},
        Case{"StatusNotRequested", [] { return BuildStatusNotRequested(); },
             "<Status Value='Not Requested'/>"},
        Case{"DescriptionOwned", [] { return BuildDescription("Bad key <3> & 'x'"); },
             "<Description Value='Bad key &lt;3> &amp; &apos;x&apos;'/>"},
        Case{"DescriptionRequested", [] { return BuildDescriptionRequested("10.0.0.9:4000"); },
             "<Description Value='Requested' ClientIP='10.0.0.9:4000'/>"},
        Case{"DescriptionNotRequested", [] { return BuildDescriptionNotRequested(); },
             "<Description Value='Not Requested'/>"},
        Case{"SelectMime", [] { return BuildBinaryEncodingAccepted(ENC_MIME); },
             "<BinaryEncoding Accepted='MIME'/>"},
        Case{"SelectHexa", [] { return BuildBinaryEncodingAccepted(ENC_HEXA); },
             "<BinaryEncoding Accepted='HEXA'/>"},
        Case{"Policy", [] { return BuildPolicyDocument("reader-pc"); },
             "<?xml version='1.0'?><!DOCTYPE cross-domain-policy SYSTEM "
             "'http://www.adobe.com/xml/dtds/cross-domain-policy.dtd'><!-- Policy file for "
             "xmlsocket://reader-pc --><cross-domain-policy><allow-access-from domain='*' "
             "to-ports='*'/></cross-domain-policy>"},
        Case{"PolicyHostWithDoubleDash",
             [] {
                 // XML does not allow "--" inside a comment, so the run in the host name is
                 // reduced to one hyphen. The final hyphen may stay because a space separates it
                 // from the closing mark.
                 std::string p = BuildPolicyDocument("xn--a-b-");
                 // Cuts out just the comment; the 3 added to the position of "-->" keeps that
                 // closing mark in the result.
                 return p.substr(p.find("<!--"), p.find("-->") + 3 - p.find("<!--"));
             },
             "<!-- Policy file for xmlsocket://xn-a-b- -->"}),
    CaseName);

// The form without an argument must use this machine's host name, so it has to equal the form that
// is given the name.
TEST(PolicyDocument, NamesThisMachine) {
    // Zero-filled, and gethostname is told one byte less than the size, so the name ends in a NUL
    // even when it fills the space.
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(BuildPolicyDocument(), BuildPolicyDocument(host));
}

// A text parameter is read up to its length even when its buffer holds no NUL there.
TEST(ResponseText, StopsAtParameterLength) {
    // Two limits are checked: a text ends at its parameter's length or at the first NUL, whichever
    // comes first.
    VECTOR_PARAMETERS list;
    PARAMETER* p = new PARAMETER();
    CopyName(p->name, "Short");
    // Exactly 3 bytes, so a builder that looked for a NUL would read past the end of the buffer.
    // The buffer is handed over through Adopt and therefore comes from ServerAlloc and is not
    // freed here.
    char* exact = static_cast<char*>(ServerAlloc(3));
    memcpy(exact, "ABC", 3);  // no NUL inside the value's length
    p->Adopt(exact, 3);
    list.Add(p);  // a fresh object: the list takes a copy of exactly 3 bytes
    delete p;

    PARAMETER* q = new PARAMETER();
    CopyName(q->name, "Early");
    char* early = static_cast<char*>(ServerAlloc(8));
    // memcpy is needed because a string copy would stop at the NUL. The length says 8, but the
    // text must end after AB, at index 2.
    memcpy(early, "AB\0CDEFG", 8);
    q->Adopt(early, 8);
    list.Add(q);
    delete q;

    // The same list goes through all three builders that turn parameters into attributes, since
    // each must respect both limits.
    EXPECT_EQ(BuildResponse(5, "X", list, ENC_HEXA),
              "<Response DeviceId='5' Action='X' Short='ABC' Early='AB' />");
    EXPECT_EQ(BuildStatus(list), "<Status Short='ABC' Early='AB'/>");
    EXPECT_EQ(BuildDiscoDevice(list), "<Device Short='ABC' Early='AB' />");
}

// Collects the attributes of every element of a parsed reply.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A SAX handler that flattens a reply into parallel vectors: the same index in elements, ordered
// and texts means the same element, counted in the order of the opening tags. Errors are only
// recorded, and nothing is reset between parses, so each reply needs a new Collector.
class Collector : public xercesc::HandlerBase {
  public:
    // Each map also holds the element's own name under the key "<name>", which cannot clash with
    // an attribute because "<" is not allowed in XML names.
    std::vector<std::map<std::string, std::string>> elements;
    // The same elements with their attributes in document order, and each one's own text.
    std::vector<Pairs> ordered;
    std::vector<std::string> texts;
    // The character data of the whole document run together in document order, whichever element
    // it belongs to.
    std::string text;
    bool failed = false;

    void startElement(const XMLCh* const name, xercesc::AttributeList& attrs) override {
        std::map<std::string, std::string> a;
        Pairs o;
        a["<name>"] = Narrow(name);
        for (XMLSize_t i = 0; i < attrs.getLength(); ++i) {
            a[Narrow(attrs.getName(i))] = Narrow(attrs.getValue(i));
            o.emplace_back(Narrow(attrs.getName(i)), Narrow(attrs.getValue(i)));
        }
        // Must come before the push_back below: the size at this moment is the index that the new
        // element is about to get.
        open.push_back(elements.size());
        elements.push_back(a);
        ordered.push_back(o);
        texts.emplace_back();
    }
    void endElement(const XMLCh* const) override { open.pop_back(); }
    // The parser may deliver one run of text in several calls, so the pieces are appended. They go
    // to the innermost open element, which keeps a parent's text apart from that of its children.
    void characters(const XMLCh* const chars, const XMLSize_t length) override {
        text += Narrow(chars, length);
        if (!open.empty()) texts[open.back()] += Narrow(chars, length);
    }
    void error(const xercesc::SAXParseException&) override { failed = true; }
    // The default handler in HandlerBase throws here; recording the failure lets the test report
    // it with the reply's text.
    void fatalError(const xercesc::SAXParseException&) override { failed = true; }

    // Keeps the low byte of each character, which is exact for replies read as Latin-1, where no
    // character is above 0xFF. Names and attribute values end at a NUL; character data comes with
    // a length, and testing that first keeps the loop from reading beyond it.
    static std::string Narrow(const XMLCh* s, size_t n = std::string::npos) {
        std::string out;
        for (size_t i = 0; i < n && s[i]; ++i) out += static_cast<char>(s[i] & 0xFF);
        return out;
    }

  private:
    // Indexes of the elements whose closing tag has not come yet, innermost last. Indexes stay
    // valid when the vectors grow, which pointers to their entries would not.
    std::vector<size_t> open;
};

// Parses the reply into c and returns true only if neither the handler nor the parser noted an
// error. It checks that the XML is well formed, not that it follows a DTD.
bool ParsesAsLatin1(const std::string& reply, Collector& c) {
    // Xerces must be initialized before the first parser is built. A static local does this once,
    // on the first call, and the comma expression merely gives it a value to hold.
    static const int init = (xercesc::XMLPlatformUtils::Initialize(), 0);
    (void)init;
    xercesc::SAXParser parser;
    // Together with the setting below, this keeps the parser from fetching a DTD or demanding one,
    // so the tests need no network.
    parser.setLoadExternalDTD(false);
    parser.setValidationScheme(xercesc::SAXParser::Val_Never);
    parser.setDocumentHandler(&c);
    parser.setErrorHandler(&c);
    xercesc::MemBufInputSource src(reinterpret_cast<const XMLByte*>(reply.data()), reply.size(),
                                   "reply");
    // The replies name no encoding, and XML would then be read as UTF-8, where a lone byte such as
    // 0xE9 is malformed. Naming the encoding here makes each byte one character.
    src.setEncoding(u"ISO-8859-1");
    parser.parse(src);
    return !c.failed && parser.getErrorCount() == 0;
}

// Device texts with the characters that end an attribute or start markup, control
// characters and bytes above 0x7F give replies that parse; the parsed values are the
// device's texts, control characters (which no XML 1.0 document can hold) read as "?".
TEST(ReplyEscaping, AwkwardTextsStayWellFormed) {
    // Each pair is the text sent and the text expected after parsing. Some literals are split
    // because a hexadecimal escape takes in every hex digit that follows: the "e" after \xF1 and
    // the "b" after \x01 would otherwise become part of the escape. "&amp;" must read back as
    // those five characters, so its ampersand has to be escaped again.
    const std::pair<std::string, std::string> cases[] = {
        {"O'Brien", "O'Brien"},
        {"a<b", "a<b"},
        {"R&D", "R&D"},
        {"'&<>\"", "'&<>\""},
        {"Jos\xE9 N\xFA\xF1"
         "ez",
         "Jos\xE9 N\xFA\xF1"
         "ez"},
        {"&amp;", "&amp;"},
        {"]]>", "]]>"},
        {"a\x01"
         "b\x1F\x7F",
         "a?b?\x7F"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string& t = c.first;
        const std::string& parsed = c.second;
        SCOPED_TRACE(t);
        VECTOR_PARAMETERS list;
        // Value is short in every case and so becomes an attribute; Long has 64 characters, so the
        // Response also gets a Param.
        Fill(list, {{"Value", t, 0}, {"Long", k64, 0}});

        Collector response;
        ASSERT_TRUE(ParsesAsLatin1(
            BuildGenericResponse(1006, BuildResponse(3, t.c_str(), list, 2), -1), response));
        ASSERT_EQ(response.elements.size(), 5u);  // GenericResponse Message Response Params Param
        EXPECT_EQ(response.elements[2]["Action"], parsed);
        EXPECT_EQ(response.elements[2]["Value"], parsed);
        // Only the message and the long value may appear as character data. Markup leaking out of
        // an awkward attribute would show up here as extra text.
        EXPECT_EQ(response.text, "Operation failure." + k64);

        Collector event;
        ASSERT_TRUE(ParsesAsLatin1(BuildEvent(3, t.c_str(), t.c_str(), nullptr), event));
        EXPECT_EQ(event.elements[0]["Event"], parsed);
        EXPECT_EQ(event.elements[0]["Value"], parsed);

        for (const std::string& body : {BuildStatus(list), BuildDescription(t.c_str())}) {
            Collector wrapped;
            ASSERT_TRUE(ParsesAsLatin1(BuildGenericResponse(0, body, 3), wrapped)) << body;
            // Index 1 is the body itself, because code 0 adds no Message after the GenericResponse
            // at index 0.
            EXPECT_EQ(wrapped.elements[1]["Value"], parsed);
        }
        Collector requested;
        ASSERT_TRUE(ParsesAsLatin1(BuildStatusRequested(t.c_str()), requested));
        EXPECT_EQ(requested.elements[0]["ClientIP"], parsed);

        Collector disco;
        ASSERT_TRUE(ParsesAsLatin1(BuildDisco(BuildDiscoDevice(list)), disco));
        // The elements are Disco, Devices and Device in that order, so the device is at index 2.
        EXPECT_EQ(disco.elements[2]["Value"], parsed);
    }
}

// Replies whose values repeat a name: each parses, and every value reads back as sent.
// The element holds the first short text of a name as its attribute; every other value is
// a Param, in the order the values were given.
struct ParamRead {
    std::string name;
    std::string type;
    std::string value;
    // Lets EXPECT_EQ compare whole vectors of Params, so a missing, extra or misplaced one fails
    // the test.
    bool operator==(const ParamRead& o) const {
        return name == o.name && type == o.type && value == o.value;
    }
};

// GoogleTest uses this to print the Params when a comparison fails; without it the message would
// show raw bytes.
std::ostream& operator<<(std::ostream& out, const ParamRead& p) {
    return out << p.name << " (" << p.type << ") = " << p.value;
}

struct Repeat {
    const char* what;
    const char* element;                 // the element that carries the values
    std::function<std::string()> reply;  // the whole text sent to the client
    Pairs attributes;                    // the element's attributes, in order
    std::vector<ParamRead> params;       // its Params, in order
};

// Gives the Response the wrapper a client sees. With the id -1 the GenericResponse has no
// DeviceId, and code 0 adds no Message.
std::string Wrapped(const char* action, const std::vector<Row>& rows) {
    return BuildGenericResponse(0, Response(ENC_HEXA, action, rows), -1);
}

// Has both kinds of quote, markup characters and "]]>", which may not stand unescaped in element
// content. At 23 characters it is short enough for an attribute, so a case can use it in both
// places.
const std::string kAwkward = "O'Neil & <Sons> ]]> \"x\"";

// Built during static initialization from k64 and kAwkward, so those must stay defined above it in
// this file; otherwise their empty state would be copied.
const Repeat kRepeats[] = {
    {"TwoShortValues",
     "Response",
     [] {
         return Wrapped("Read", {{"Holder", "Ann", 0}, {"Holder", "Bob", 0}});
     },
     {{"DeviceId", "100"}, {"Action", "Read"}, {"Holder", "Ann"}},
     {{"Holder", "TEXT", "Bob"}}},
    {"ShortThenLong",
     "Response",
     [] {
         return Wrapped("Read", {{"T", "short", 0}, {"T", k64, 0}});
     },
     {{"DeviceId", "100"}, {"Action", "Read"}, {"T", "short"}},
     {{"T", "TEXT", k64}}},
    {"LongThenShort",
     "Response",
     [] {
         // A long value does not use up its name: the first T goes to the Params, so "short" can
         // still be the attribute. Only then is the name taken, and "again" follows as a Param.
         return Wrapped("Read", {{"T", k64, 0}, {"T", "short", 0}, {"T", "again", 0}});
     },
     {{"DeviceId", "100"}, {"Action", "Read"}, {"T", "short"}},
     {{"T", "TEXT", k64}, {"T", "TEXT", "again"}}},
    {"ThreeOfOneName",
     "Response",
     [] {
         return Wrapped("Read", {{"N", "1", 0}, {"Other", "x", 0}, {"N", "2", 0}, {"N", "3", 0}});
     },
     {{"DeviceId", "100"}, {"Action", "Read"}, {"N", "1"}, {"Other", "x"}},
     {{"N", "TEXT", "2"}, {"N", "TEXT", "3"}}},
    {"AwkwardRepeatedValue",
     "Response",
     [] {
         // The first value is an attribute, and the same text is then escaped as element content.
         // The third shows that a control character is replaced by "?" in a repeated value as
         // well.
         return Wrapped(
             "Read",
             {{"Who", kAwkward, 0}, {"Who", kAwkward, 0}, {"Who", std::string("a\x01") + "b", 0}});
     },
     {{"DeviceId", "100"}, {"Action", "Read"}, {"Who", kAwkward}},
     {{"Who", "TEXT", kAwkward}, {"Who", "TEXT", "a?b"}}},
    {"BinaryKeepsItsPlace",
     "Response",
     [] {
         return Wrapped("Read", {{"N", "1", 0}, {"B", kBytes, ENC_BINARY}, {"N", "2", 0}});
     },
     {{"DeviceId", "100"}, {"Action", "Read"}, {"N", "1"}},
     {{"B", "BINARY", "00ABFF"}, {"N", "TEXT", "2"}}},
    {"NamesOfTheElementItself",
     "Response",
     [] {
         // The Response writes DeviceId and Action itself, so both names count as taken from the
         // start. Even the first parameter with such a name becomes a Param, and the element's own
         // values stay in place.
         return Wrapped("Read", {{"Action", "mine", 0}, {"DeviceId", "7", 0}});
     },
     {{"DeviceId", "100"}, {"Action", "Read"}},
     {{"Action", "TEXT", "mine"}, {"DeviceId", "TEXT", "7"}}},
    {"NamesThatCannotBeAttributeNames",
     "Response",
     [] {
         // A name that is empty, starts with a digit or contains a space, "?", "=", a quote or "<"
         // cannot name an attribute, so its value goes to a Param, where the name is only an
         // escaped value. Latin-1 letters are accepted, and digits, "_", "." and "-" are accepted
         // after the first character.
         return Wrapped("Read", {{"a?", "1", 0},
                                 {"a b", "2", 0},
                                 {"1st", "3", 0},
                                 {"", "4", 0},
                                 {"x='y", "5", 0},
                                 {"Ok", "6", 0},
                                 {"\xE9t\xE9_1.-", "7", 0},
                                 {"a<b>", "8", 0}});
     },
     {{"DeviceId", "100"}, {"Action", "Read"}, {"Ok", "6"}, {"\xE9t\xE9_1.-", "7"}},
     {{"a?", "TEXT", "1"},
      {"a b", "TEXT", "2"},
      {"1st", "TEXT", "3"},
      {"", "TEXT", "4"},
      {"x='y", "TEXT", "5"},
      {"a<b>", "TEXT", "8"}}},
    {"StatusNameThatCannotBeAnAttributeName",
     "Status",
     [] {
         return BuildGenericResponse(0, Status({{"Value", "Ready", 0}, {"Card No", "7", 0}}), 100);
     },
     {{"Value", "Ready"}},
     {{"Card No", "TEXT", "7"}}},
    {"DiscoNameThatCannotBeAnAttributeName",
     "Device",
     [] {
         // A hyphen is allowed inside an attribute name but not as its first character, so -Id
         // moves to the Params.
         return Disco({{{"Name", "Door", 0}, {"-Id", "100", 0}}});
     },
     {{"Name", "Door"}},
     {{"-Id", "TEXT", "100"}}},
    {"Status",
     "Status",
     [] {
         return BuildGenericResponse(
             0, Status({{"Value", "Ready", 0}, {"Value", kAwkward, 0}, {"LastError", "0", 0}}),
             100);
     },
     {{"Value", "Ready"}, {"LastError", "0"}},
     {{"Value", "TEXT", kAwkward}}},
    {"Disco",
     "Device",
     [] {
         return Disco({{{"Version", "1.0.0.0", 0},
                        {"Name", "Plug-in's own", 0},
                        {"Name", "Door", 0},
                        {"DeviceId", "100", 0}}});
     },
     {{"Version", "1.0.0.0"}, {"Name", "Plug-in's own"}, {"DeviceId", "100"}},
     {{"Name", "TEXT", "Door"}}},
};

TEST(RepeatedNames, EveryValueReadsBack) {
    for (const Repeat& r : kRepeats) {
        SCOPED_TRACE(r.what);
        std::string reply = r.reply();
        Collector parsed;
        ASSERT_TRUE(ParsesAsLatin1(reply, parsed)) << reply;
        // Finds the first element with the wanted name, since wrappers such as GenericResponse or
        // Disco come before it.
        size_t at = 0;
        while (at < parsed.elements.size() && parsed.elements[at]["<name>"] != r.element) ++at;
        ASSERT_LT(at, parsed.elements.size()) << reply;
        // Compares the ordered pairs, not the map, because the map loses the order of the
        // attributes.
        EXPECT_EQ(parsed.ordered[at], r.attributes) << reply;
        std::vector<ParamRead> params;
        // Each reply in the table has one element that carries values, so every Param after it
        // belongs to it. Params and Message elements are passed over by name.
        for (size_t i = at + 1; i < parsed.elements.size(); ++i) {
            auto& e = parsed.elements[i];
            if (e["<name>"] == "Param") params.push_back({e["Name"], e["Type"], parsed.texts[i]});
        }
        EXPECT_EQ(params, r.params) << reply;
    }
}

// The reply to a device's response is the Response wrapped as any body is, and a value of any
// kind and size holds exactly the bytes of the codec: the sizes cross the encoder's steps of
// 3,072 bytes and end in every Base64 padding. A large value is not copied into the reply:
// the reply takes its buffer over when the list alone holds the parameter.
struct ValueKind {
    const char* what;
    int type;  // the parameter's type as the device gives it
    // The parameter's data for the device's bytes (raw, or already encoded text).
    std::function<std::string(const std::string& bytes)> data;
};

// Returns the codec's text as a std::string. EncodeBinary hands over a NUL-terminated buffer that
// the caller must release with ServerFree, so the text is copied first.
std::string CodecText(int kind, const std::string& bytes) {
    char* text = EncodeBinary(kind, bytes.data(), static_cast<int>(bytes.size()));
    std::string out(text);
    ServerFree(text);
    return out;
}

// Runs 2 encodings, 5 kinds, 8 sizes and 2 codes, 160 replies in all. However the device supplied
// the bytes, the client must get the same text for them.
TEST(ResponseReply, IsTheWrappedResponseWithTheCodecsBytes) {
    const std::vector<ValueKind> kinds = {
        {"raw bytes", ENC_BINARY, [](const std::string& b) { return b; }},
        // A kind no codec knows is taken as raw bytes, as ConvertParameter takes it.
        {"unknown kind 7", 7, [](const std::string& b) { return b; }},
        {"hexadecimal text", ENC_HEXA, [](const std::string& b) { return CodecText(ENC_HEXA, b); }},
        {"Base64 text", ENC_MIME, [](const std::string& b) { return CodecText(ENC_MIME, b); }},
        {"UUEncode kind, hexadecimal text", ENC_UUENCODE,
         [](const std::string& b) { return CodecText(ENC_HEXA, b); }},
    };
    // Divided by 3, the sizes leave remainders of 0, 1 and 2, for no, two and one padding signs:
    // 3072 leaves 0, 3073 leaves 1 and 3071 leaves 2. The last size is the only one treated as
    // large below.
    const size_t sizes[] = {1, 2, 3, 3071, 3072, 3073, 6145, 1000001};
    for (int encoding : {ENC_HEXA, ENC_MIME}) {
        for (const ValueKind& kind : kinds) {
            for (size_t size : sizes) {
                SCOPED_TRACE(std::string(kind.what) + " for " + GetEncodingName(encoding) + ", " +
                             std::to_string(size) + " bytes");
                std::string bytes(size, '\0');
                // Adding i / 256 makes each block of 256 bytes start differently. Byte 0 is 0,
                // byte 256 is 1 and byte 3072 is 12, so an encoder step that was repeated or
                // swapped would change the text.
                for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
                std::string data = kind.data(bytes);
                for (int code : {0, 1008}) {
                    // With code 1008 the parameter is held by a second list as well.
                    VECTOR_PARAMETERS list, other;
                    // Photo is only a placeholder at index 1 that gets its real data below. The
                    // second Card repeats a name, so a text Param follows the binary one.
                    Fill(list, {{"Card", "7", 0}, {"Photo", "", ENC_BINARY}, {"Card", "8", 0}});
                    PARAMETER* photo = list.Get(1);
                    char* buffer = static_cast<char*>(ServerAlloc(data.size() + 1));
                    memcpy(buffer, data.data(), data.size());
                    buffer[data.size()] = '\0';
                    // Encoded text counts its NUL, as a text parameter's length does.
                    bool text = kind.type >= ENC_HEXA && kind.type <= ENC_XXENCODE;
                    // For 3 bytes, raw data has length 3, while hexadecimal text has 6 digits and
                    // length 7 with its NUL. The extra byte must not show up in the reply.
                    photo->Adopt(buffer, static_cast<int>(data.size() + (text ? 1 : 0)));
                    // The row was added as ENC_BINARY, so the kind under test has to be set here.
                    photo->type = kind.type;
                    if (code != 0) other = list;

                    // The expected text is encoded from the original bytes and not from data, so
                    // every kind is held to the same result.
                    std::string response =
                        std::string(
                            "<Response DeviceId='100' Action='Read' Card='7' ><Params "
                            "BinaryEncoding='") +
                        GetEncodingName(encoding) + "'><Param Name='Photo' Type='BINARY'>" +
                        CodecText(encoding, bytes) +
                        "</Param><Param Name='Card' Type='TEXT'>8</Param></Params></Response>";
                    // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of
                    // up to two million characters. BuildResponse has to run before
                    // BuildResponseReply, which may empty the parameter.
                    EXPECT_TRUE(BuildResponse(100, "Read", list, encoding) == response);
                    EXPECT_EQ(photo->type, kind.type);  // BuildResponse only reads
                    EXPECT_EQ(std::string(photo->data, data.size()), data);

                    OutText reply = BuildResponseReply(code, 100, "Read", list, encoding);
                    EXPECT_TRUE(reply.ToString() == BuildGenericResponse(code, response, -1))
                        << reply.ToString(300);
                    const bool large = size > 100000;
                    // A small reply is one plain string; a large one is not. The sizes jump from
                    // 6145 to 1000001, so this does not pin down where the change happens.
                    EXPECT_EQ(reply.IsPlain(), !large);
                    // Raw bytes and text already in the client's encoding are taken over
                    // from a parameter no other list holds; a shared one is left as it is.
                    bool takenOver = large && code == 0 && (!text || kind.type == encoding);
                    // For a hexadecimal client, large raw bytes, unknown kinds and ENC_HEXA text
                    // are taken over. ENC_MIME text must be recoded, and ENC_UUENCODE data stays
                    // with the list too, although its digits are hexadecimal, because its type
                    // differs from the client's encoding.
                    if (takenOver) {
                        // After a takeover the list still has the parameter but no longer its
                        // value, so the same list cannot build this reply a second time.
                        EXPECT_EQ(photo->data, nullptr);
                        EXPECT_EQ(photo->length, 0);
                    } else {
                        // An assertion that ends the test, because the next line would otherwise
                        // build a string from a null pointer.
                        ASSERT_NE(photo->data, nullptr);
                        EXPECT_EQ(std::string(photo->data, data.size()), data);
                    }
                }
            }
        }
    }
}

// With nothing to put into Params, the reply must be available through Plain and its Response must
// close itself, both for a short attribute with code 0 and for an empty list with an error code.
// The id 7 appears on the Response only, not on the wrapper.
TEST(ResponseReply, WithoutParamsIsTheShortForm) {
    VECTOR_PARAMETERS list;
    Fill(list, {{"Serial", "O'1", 0}});
    EXPECT_EQ(BuildResponseReply(0, 7, "Read", list, ENC_HEXA).Plain(),
              "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='7' Action='Read' "
              "Serial='O&apos;1' /></GenericResponse>");
    VECTOR_PARAMETERS none;
    EXPECT_EQ(BuildResponseReply(1008, 7, "Read", none, ENC_MIME).Plain(),
              "<GenericResponse Valid='false' ErrorCode='1008'><Message>No card "
              "found.</Message><Response DeviceId='7' Action='Read' /></GenericResponse>");
}

}  // namespace
