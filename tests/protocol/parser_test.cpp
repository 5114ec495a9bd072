// What the message parser hands on for each message: the request calls, their arguments
// and an Invoke's parameters, recorded as text.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/parse_xml.h"
#include "velt/errcode.h"

namespace {

// Writes two uppercase digits for each byte, high half first, so the byte 0xAB becomes AB. The
// cast to unsigned char matters: where char is signed, 0xAB is negative, and shifting it would
// index before the start of digits. A length of 0 gives an empty string.
std::string Hex(const char* data, int length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Keeps the low byte of each wide character up to the terminating zero, which is exact for plain
// ASCII such as the language code es and lossy for anything wider. The pointer must not be null;
// OnGetErrorDescription tests for that before it calls.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
}

// Turns each callback of the parser into one line of text and appends it to calls, so that a test
// can compare the whole list at once and notice a missing, extra, repeated or reordered call. The
// arguments are copied into the strings inside the callback, so nothing here depends on how long
// the parser keeps its buffers.
class Recorder : public RequestSink {
  public:
    std::vector<std::string> calls;

    void OnPolicyFileRequest() override { calls.push_back("Policy"); }
    void OnDisco() override { calls.push_back("Disco"); }
    // An absent KeepConnection arrives as -1, which the sink can tell from an explicit 0. Absent
    // encodings arrive as an empty string, not as null, since the pointer goes straight into
    // std::string.
    void OnSelect(const char* encodings, int keep) override {
        calls.push_back("Select(" + std::string(encodings) + "|" + std::to_string(keep) + ")");
    }
    void OnRequest(int id) override { calls.push_back("Request(" + std::to_string(id) + ")"); }
    void OnRelease(int id) override { calls.push_back("Release(" + std::to_string(id) + ")"); }
    void OnRegister(int id, const char* events) override {
        calls.push_back("Register(" + std::to_string(id) + "|" + events + ")");
    }
    void OnUnregister(int id, const char* events) override {
        calls.push_back("Unregister(" + std::to_string(id) + "|" + events + ")");
    }
    // Records the id and the action's name, then each parameter as name=value in the order the
    // action keeps them. A parameter that is not text gets the prefix bin: and its bytes in
    // hexadecimal, so the text 12 and the single byte 0x12 are recorded differently.
    void OnInvoke(int id, ACTION& action) override {
        std::string call = "Invoke(" + std::to_string(id) + "|" + action.name;
        for (int i = 0; i < action.params.Count(); ++i) {
            const PARAMETER* p = action.params.Get(i);
            call += "|" + std::string(p->name) + "=";
            // The length of a text parameter counts its terminating NUL. The value 12 therefore
            // has length 3: two characters are recorded and data[2] is checked to be the NUL, with
            // a visible marker added when it is not. A text length of 0 would break this code,
            // because it reads the byte at length - 1. Binary values carry no terminator and are
            // recorded over their full length.
            if (p->type == ENC_TEXT)
                call += std::string(p->data, p->length - 1) +
                        (p->data[p->length - 1] == '\0' ? "" : "<no NUL>");
            else
                call += "bin:" + Hex(p->data, p->length);
        }
        calls.push_back(call + ")");
    }
    void OnAbort(int id) override { calls.push_back("Abort(" + std::to_string(id) + ")"); }
    void OnStatus(int id) override { calls.push_back("Status(" + std::to_string(id) + ")"); }
    // The language is null when the message has no Lang attribute. It is recorded as none, both to
    // keep Narrow from reading through a null pointer and to tell it apart from an empty language.
    void OnGetErrorDescription(int id, int code, const wchar_t* language) override {
        calls.push_back("ErrorDescription(" + std::to_string(id) + "|" + std::to_string(code) +
                        "|" + (language ? Narrow(language) : "none") + ")");
    }
    void OnUnknownCommand() override { calls.push_back("Unknown"); }
};

// One expectation about the parser: the messages go in one after the other, and calls lists what
// all of them together must hand on. Cases with more than one message show that a name, an
// encoding or an action of one message does not leak into the next.
struct Case {
    const char* what;
    std::vector<std::string> messages;  // parsed one after the other by one parser
    std::vector<std::string> calls;
};

class Parsing : public ::testing::TestWithParam<Case> {};

// The parser must return 0 for every message, the malformed ones included, so a fault in the
// markup shows only in which calls were recorded. One recorder and one parser serve all messages
// of a case; a fresh parser for each would hide state that carries over.
TEST_P(Parsing, HandsOnTheRequests) {
    Recorder recorder;
    ParseXML parser(recorder);
    for (const std::string& m : GetParam().messages)
        EXPECT_EQ(parser.parse(m.data(), m.size()), 0) << m;
    EXPECT_EQ(recorder.calls, GetParam().calls);
}

// GoogleTest builds the test's name from this, so each what must consist of letters, digits or
// underscores and be unique within its instantiation.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.what;
}

// Longer than the 1,023 characters that the expected calls keep of a value or an event list, so
// the cases that use it show the cut.
const std::string kLong(1500, 'v');

// Numbers are read leniently: leading blanks and a sign are accepted and reading stops at the
// first other character, so ' -7x' gives -7, while 'abc' and a missing attribute give 0.
// KeepConnection is reduced to 0 or 1, hence ' +5' becomes 1. Only the document element makes a
// request: the Request nested in Disco is not handed on, and the Params inside a Request add
// nothing to its call.
INSTANTIATE_TEST_SUITE_P(
    Requests, Parsing,
    ::testing::Values(
        Case{"Disco", {"<Disco/>"}, {"Disco"}},
        Case{"Policy", {"<policy-file-request/>"}, {"Policy"}},
        Case{"SelectBoth",
             {"<Select BinaryEncoding='MIME,HEXA' KeepConnection='0'/>"},
             {"Select(MIME,HEXA|0)"}},
        Case{"SelectBare", {"<Select/>"}, {"Select(|-1)"}},
        Case{"SelectKeepSigned", {"<Select KeepConnection=' +5'/>"}, {"Select(|1)"}},
        Case{"Request", {"<Request DeviceId='100'/>"}, {"Request(100)"}},
        Case{"RequestLooseNumber", {"<Request DeviceId=' -7x'/>"}, {"Request(-7)"}},
        Case{"RequestNoId", {"<Request/>"}, {"Request(0)"}},
        Case{"RequestNotANumber", {"<Request DeviceId='abc'/>"}, {"Request(0)"}},
        Case{"Register", {"<Register DeviceId='100' Events='A,B'/>"}, {"Register(100|A,B)"}},
        Case{"UnregisterAll", {"<Unregister DeviceId='100'/>"}, {"Unregister(100|)"}},
        Case{"Release", {"<Release DeviceId='9'/>"}, {"Release(9)"}},
        Case{"Abort", {"<Abort DeviceId='9'/>"}, {"Abort(9)"}},
        Case{"Status", {"<Status DeviceId='9'/>"}, {"Status(9)"}},
        Case{"ErrorDescriptionDefaults",
             {"<GetErrorDescription DeviceId='5'/>"},
             {"ErrorDescription(5|0|none)"}},
        Case{"ErrorDescription",
             {"<GetErrorDescription DeviceId='5' ErrorCode='1008' Lang='es'/>"},
             {"ErrorDescription(5|1008|es)"}},
        Case{"NamesAreCaseSensitive", {"<invoke DeviceId='1' Action='X'/>"}, {"Unknown"}},
        Case{"UnknownElement", {"<Foo DeviceId='1'/>"}, {"Unknown"}},
        Case{"DeviceIdOnlyForDeviceRequests",
             {"<Disco DeviceId='5'><Request DeviceId='6'/></Disco>"},
             {"Disco"}},
        Case{"AnswerAtStartTag",
             {"<Request DeviceId='1'><Params><Param Name='X'>01</Param></Params></Request>"},
             {"Request(1)"}}),
    CaseName);

// MIME text is Base64: AKv/ stands for the values 0, 10, 47 and 63, whose 24 bits are the bytes 00
// AB FF. Other encoding names fall back to hexadecimal. Within one message a Param without a name
// takes the last name seen, but both name and encoding are cleared for the next message: there
// 00AB gives the two bytes 00 AB, where a leftover MIME would give D3 40 01. Names are cut at 63
// characters, and a character beyond one byte becomes a single question mark.
INSTANTIATE_TEST_SUITE_P(
    Invoke, Parsing,
    ::testing::Values(
        Case{"TextAttributesInOrder",
             {"<Invoke DeviceId='100' Tarjeta='12' Action='Write' Sistema='3'/>"},
             {"Invoke(100|Write|Tarjeta=12|Sistema=3)"}},
        Case{"BinaryBetweenWhiteSpace",
             {"<Invoke DeviceId='1' Action='W'><Params>\n  <Param "
              "Name='D'>00ABFF</Param>\n  </Params></Invoke>"},
             {"Invoke(1|W|D=bin:00ABFF)"}},
        Case{"MimeParams",
             {"<Invoke DeviceId='1' Action='W'><Params BinaryEncoding='MIME'><Param "
              "Name='D'>AKv/</Param></Params></Invoke>"},
             {"Invoke(1|W|D=bin:00ABFF)"}},
        Case{"UUEncodeAndXXEncodeAreHex",
             {"<Invoke DeviceId='1' Action='W'><Params BinaryEncoding='UUEncode'><Param "
              "Name='U'>0A0B</Param></Params><Params BinaryEncoding='XXEncode'><Param "
              "Name='X'>0C</Param></Params></Invoke>"},
             {"Invoke(1|W|U=bin:0A0B|X=bin:0C)"}},
        Case{"UnknownEncodingIsHex",
             {"<Invoke DeviceId='1' Action='W'><Params BinaryEncoding='BASE64'><Param "
              "Name='D'>0A</Param></Params></Invoke>"},
             {"Invoke(1|W|D=bin:0A)"}},
        Case{"TypeBinaryInTextParamsIsHex",
             {"<Invoke DeviceId='1' Action='W'><Params BinaryEncoding='TEXT'><Param Name='D' "
              "Type='BINARY'>00ABFF</Param><Param Name='T'>00</Param></Params></Invoke>"},
             {"Invoke(1|W|D=bin:00ABFF)"}},
        Case{"TypeTextCarriesNothing",
             {"<Invoke DeviceId='1' Action='W'><Params><Param Name='T' "
              "Type='TEXT'>hello</Param></Params></Invoke>"},
             {"Invoke(1|W)"}},
        Case{"EmptyBinaryParam",
             {"<Invoke DeviceId='1' Action='W'><Params><Param Name='E'></Param><Param "
              "Name='F'/></Params></Invoke>"},
             {"Invoke(1|W)"}},
        Case{"ParamOutsideParamsCarriesNothing",
             {"<Invoke DeviceId='1' Action='W'><Param Name='D'>00AB</Param></Invoke>"},
             {"Invoke(1|W)"}},
        Case{"ParamWithoutNameKeepsLastName",
             {"<Invoke DeviceId='1' Action='W'><Params><Param Name='A'>01</Param><Param>02</"
              "Param></Params></Invoke>"},
             {"Invoke(1|W|A=bin:01|A=bin:02)"}},
        Case{"TextInPieces",
             {"<Invoke DeviceId='1' Action='W'><Params><Param "
              "Name='D'>00<!-- c -->AB<![CDATA[FF]]></Param></Params></Invoke>"},
             {"Invoke(1|W|D=bin:00ABFF)"}},
        Case{"NoDeviceIdStillHandedOn",
             {"<Invoke Action='X'/>", "<Invoke DeviceId='0' Action='X'/>",
              "<Invoke DeviceId='abc' Action='X'/>"},
             {"Invoke(0|X)", "Invoke(0|X)", "Invoke(0|X)"}},
        Case{"ActionDoesNotCarryOver",
             {"<Invoke DeviceId='1' Action='Read' A='1'/>", "<Invoke DeviceId='1'/>"},
             {"Invoke(1|Read|A=1)", "Invoke(1|)"}},
        Case{"ParamNameAndEncodingDoNotCarryOver",
             {"<Invoke DeviceId='1' Action='W'><Params BinaryEncoding='MIME'><Param "
              "Name='N'>AKv/</Param></Params></Invoke>",
              "<Invoke DeviceId='1' Action='W'><Param Type='BINARY'>00AB</Param></Invoke>"},
             {"Invoke(1|W|N=bin:00ABFF)", "Invoke(1|W|=bin:00AB)"}},
        Case{"NameAndValueLimits",
             {"<Invoke DeviceId='1' Action='" + std::string(70, 'a') + "' " + std::string(70, 'n') +
              "='" + kLong + "'/>"},
             {"Invoke(1|" + std::string(63, 'a') + "|" + std::string(63, 'n') + "=" +
              kLong.substr(0, 1023) + ")"}},
        Case{"EventsLimit",
             {"<Register DeviceId='1' Events='" + kLong + "'/>"},
             {"Register(1|" + kLong.substr(0, 1023) + ")"}},
        Case{"SingleByteConversion",
             {"<Invoke DeviceId='1' Action='W' N='&#xE9;&#x100;&#x1F600;x'/>"},
             {"Invoke(1|W|N=\xE9??x)"}},
        Case{"Utf8Input",
             {"<Invoke DeviceId='1' Action='W' N='Jos\xC3\xA9'/>"},
             {"Invoke(1|W|N=Jos\xE9)"}}),
    CaseName);

// What was handed on before a fault stands. A Request is handed on at its start tag, so junk
// behind it does not undo it; an Invoke is handed on at its end tag, so one left open or closed by
// the wrong tag gives no call. The last case shows that declarations supply defaults but are not
// enforced: Request is declared EMPTY, yet one with a child is still handed on.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Parsing,
    ::testing::Values(
        Case{"SecondDocumentElement", {"<Request DeviceId='1'/><Disco/>"}, {"Request(1)"}},
        Case{"TrailingText", {"<Request DeviceId='1'/>junk"}, {"Request(1)"}},
        Case{"UnclosedInvoke", {"<Invoke DeviceId='1' Action='X'><Params>"}, {}},
        Case{"MismatchedEndTag", {"<Invoke DeviceId='1' Action='X'></Invok>"}, {}},
        Case{"InvokeClosedBeforeFault",
             {"<Invoke DeviceId='1' Action='X'></Invoke><Disco/>"},
             {"Invoke(1|X)"}},
        Case{"BadAttribute", {"<Request DeviceId=1/>"}, {}}, Case{"Empty", {""}, {}},
        Case{"NextMessageUnaffected",
             {"<Invoke DeviceId='1' Action='X'><Params>", "<Status DeviceId='2'/>"},
             {"Status(2)"}},
        Case{"InternalEntity",
             {"<!DOCTYPE Register [<!ENTITY n 'A,B'>]><Register DeviceId='1' Events='&n;'/>"},
             {"Register(1|A,B)"}},
        Case{"InternalGrammarDefaults",
             {"<!DOCTYPE Request [<!ELEMENT Request EMPTY><!ATTLIST Request DeviceId CDATA "
              "'5'>]><Request/>",
              "<!DOCTYPE Request [<!ELEMENT Request EMPTY>]><Request DeviceId='6'><X/></Request>"},
             {"Request(5)", "Request(6)"}}),
    CaseName);

// Entities of a message can neither reach outside nor expand without bound.
class ParsingSafety : public ::testing::Test {
  protected:
    // The process id in the path keeps test processes that run side by side out of each other's
    // files. The path is set before the first assertion because GoogleTest runs TearDown even
    // after SetUp has failed, and the removal needs the full name.
    void SetUp() override {
        dir = "/tmp/velt_parser_test_" + std::to_string(getpid());
        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        // ABCD is also valid hexadecimal. If an entity brought this text into a Param, it would
        // decode to the bytes AB CD and appear in the recorded call as ABCD, so a leak cannot pass
        // as an undecodable value.
        std::ofstream(dir + "/secret.txt") << "ABCD";
        std::ofstream(dir + "/grammar.dtd") << "<!ENTITY e 'ABCD'>";
    }
    void TearDown() override { (void)system(("rm -rf " + dir).c_str()); }

    // Uses a new parser for each message, so no declaration or budget of an earlier one plays a
    // part. The result of parse is left out on purpose: the callers judge by the calls alone. The
    // recorder is declared before the parser, so it outlives the parser that reports to it.
    std::vector<std::string> Parse(const std::string& message) {
        Recorder recorder;
        ParseXML parser(recorder);
        parser.parse(message.data(), message.size());
        return recorder.calls;
    }

    std::string dir;
};

// The Invoke itself is still handed on. The unread entity leaves the Param empty, and an empty
// Param adds no parameter, so the expected call has no D at all; with the file read it would end
// in D=bin:ABCD.
TEST_F(ParsingSafety, ExternalEntityIsNotRead) {
    EXPECT_EQ(Parse("<!DOCTYPE Invoke [<!ENTITY x SYSTEM 'file://" + dir +
                    "/secret.txt'>]><Invoke DeviceId='1' Action='W'><Params><Param "
                    "Name='D'>&x;</Param></Params></Invoke>"),
              std::vector<std::string>{"Invoke(1|W)"});
}

// The entity e is declared only in the file, so its text can reach a call only if the file was
// loaded. The test does not fix whether the Invoke is handed on with an undeclared entity in it;
// an empty list passes too.
TEST_F(ParsingSafety, ExternalGrammarIsNotLoaded) {
    std::vector<std::string> calls =
        Parse("<!DOCTYPE Invoke SYSTEM 'file://" + dir +
              "/grammar.dtd'><Invoke DeviceId='1' Action='W'><Params><Param "
              "Name='D'>&e;</Param></Params></Invoke>");
    for (const std::string& c : calls) EXPECT_EQ(c.find("ABCD"), std::string::npos) << c;
}

TEST_F(ParsingSafety, EntityExpansionIsBounded) {
    // Six levels of ten references each: one reference to the top expands 10^6 entities.
    std::string dtd = "<!DOCTYPE Register [<!ENTITY l0 'AAAAAAAAAA'>";
    // Each level names the one below it ten times, so the text grows tenfold a level: l0 holds 10
    // characters, l1 holds 100 and l6 holds 10,000,000, all from a document type of a few hundred
    // bytes.
    for (int i = 1; i <= 6; ++i) {
        dtd += "<!ENTITY l" + std::to_string(i) + " '";
        for (int j = 0; j < 10; ++j) dtd += "&l" + std::to_string(i - 1) + ";";
        dtd += "'>";
    }
    dtd += "]>";
    // A steady clock, since a correction of the system time during the parse would distort a wall
    // clock. The limit of five seconds is generous for a refusal.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> calls = Parse(dtd + "<Register DeviceId='1' Events='&l6;'/>");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Events is an attribute of the start tag, so the refusal has to come before Register is
    // handed on, and no call with a shortened value may appear.
    EXPECT_TRUE(calls.empty());
    // A message with few references still parses.
    EXPECT_EQ(Parse(dtd + "<Register DeviceId='1' Events='&l1;'/>"),
              std::vector<std::string>{"Register(1|" + std::string(100, 'A') + ")"});
}

// Messages of up to 1 MiB of any shape: each is read or refused within the parse's memory
// budget, in time that grows with its length, and afterwards the parser gives back what it
// took and reads the next message as usual.
const size_t kLongest = 1024 * 1024 - 1;  // a longer message drops its sender

// head, then item(0), item(1), ... while the whole stays within length, then tail.
std::string Fill(size_t length, const std::string& head,
                 const std::function<std::string(int)>& item, const std::string& tail) {
    std::string m = head;
    // The break is the only way out, so item must return a text that is not empty, or the loop
    // does not end. The tail is counted before each item is added, which leaves room for it: with
    // the head <a>, the tail </a> and items <b/>, a length of 11 takes one item and a length of 10
    // takes none. A head and tail that are too long by themselves are returned as they are, past
    // the length.
    for (int i = 0;; ++i) {
        std::string next = item(i);
        if (m.size() + next.size() + tail.size() > length) break;
        m += next;
    }
    return m + tail;
}

// The running number gives each attribute its own name, a0, a1 and so on. Repeating a name would
// make the message malformed, and the parse would stop at that fault and not reach the sheer
// number of attributes.
std::string ManyAttributes(size_t length, const std::string& head, const std::string& tail = "/>") {
    return Fill(
        length, head, [](int i) { return " a" + std::to_string(i) + "='x'"; }, tail);
}

// A document type declaring the entity e as count characters c.
std::string EntityOf(const std::string& element, size_t count, char c = 'X') {
    // The result is longer than count by the markup around the value. Callers that aim at the
    // longest message therefore ask for kLongest - 2000 characters, which leaves room for this
    // markup and for the element that follows.
    return "<!DOCTYPE " + element + " [<!ENTITY e '" + std::string(count, c) + "'>]>";
}

// A few bytes of references can stand for a very long text. With an entity of kLongest - 2000,
// that is 1,046,575 characters, 99 references take 297 bytes of the message and expand to
// 103,610,925 characters.
std::string References(int count, const std::string& reference = "&e;") {
    std::string out;
    for (int i = 0; i < count; ++i) out += reference;
    return out;
}

std::string Nested(size_t length, const std::string& head, const std::string& tail) {
    // A level takes 7 bytes, 3 for <a> and 4 for </a>, and the division rounds down, so the result
    // stays within length. For kLongest with <Disco> and </Disco> that is 1,048,560 / 7, or
    // 149,794 levels. The length must be at least that of head and tail together: the subtraction
    // is unsigned and would wrap to a huge number.
    size_t levels = (length - head.size() - tail.size()) / 7;
    std::string m = head;
    for (size_t i = 0; i < levels; ++i) m += "<a>";
    for (size_t i = 0; i < levels; ++i) m += "</a>";
    return m + tail;
}

// The call expected when an Invoke has more attributes than an action keeps: a0 to a39 in the
// order of the message, the later ones dropped without failing the parse. DeviceId and Action are
// not parameters and do not count towards the forty.
std::string FortyParameters() {
    std::string call = "Invoke(1|W";
    for (int i = 0; i < 40; ++i) call += "|a" + std::to_string(i) + "=x";
    return call + ")";
}

// One long or costly message with the result and the calls it must give. The message is a
// function, not a string, so a text of up to 1 MiB exists only while its own test runs and not for
// every shape from registration on. The calls leave out the ordinary message that the test parses
// first.
struct Shape {
    const char* what;
    std::function<std::string()> message;
    int result;  // 0 read (or stopped at a malformed spot), 5 past the memory budget
    std::vector<std::string> calls;
};

// Test names show the shape's name, not its bytes.
void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.what;
}

class LongMessages : public ::testing::TestWithParam<Shape> {};

TEST_P(LongMessages, ReadWithinTheBudgetAndGivenBack) {
    const Shape& shape = GetParam();
    const std::string m = shape.message();
    ASSERT_LE(m.size(), kLongest);
    Recorder recorder;
    ParseXML parser(recorder);
    const std::string ordinary = "<Status DeviceId='7'/>";
    // An ordinary message goes first so that whatever the parser sets up on first use is already
    // part of held. Without it, that setup would be counted as memory the long message failed to
    // give back.
    ASSERT_EQ(parser.parse(ordinary.data(), ordinary.size()), 0);
    const size_t held = parser.HeldBytes();

    EXPECT_EQ(parser.parse(m.data(), m.size()), shape.result);
    // The budget depends on the message's own length. The peak has to respect it whatever the
    // result, so a shape that is read may not exceed it unnoticed either.
    EXPECT_LE(parser.LastParsePeak(), ParseXML::Budget(m.size()));
    std::vector<std::string> calls = shape.calls;
    // The recorder still holds the call of the ordinary message, so the expected list starts with
    // it.
    calls.insert(calls.begin(), "Status(7)");
    EXPECT_EQ(recorder.calls, calls);
    // What the message took is given back: the parser is built anew.
    EXPECT_LE(parser.HeldBytes(), held + ParseXML::kKeptBytes);
    // A refused parse must have replaced the library's parsers exactly once. For shapes that are
    // read, the count is left open, since only the memory held afterwards matters there.
    if (shape.result == 5) {
        EXPECT_EQ(parser.Rebuilds(), 1);
    }

    // The same parser object has to work on after a refusal, without any reset by its caller.
    ASSERT_EQ(parser.parse(ordinary.data(), ordinary.size()), 0);
    EXPECT_EQ(recorder.calls.back(), "Status(7)");
}

std::string ShapeName(const ::testing::TestParamInfo<Shape>& info) {
    return info.param.what;
}

// The calls of the refused shapes follow from where the budget runs out. Disco is handed on at its
// start tag, so with deep nesting inside it the call stands although the parse returns 5. With too
// many attributes the refusal falls inside the start tag and nothing is recorded, and an Invoke
// waiting for its end tag is not recorded either.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LongMessages,
    ::testing::Values(
        Shape{"Plain",
              [] {
                  // The 60 bytes left out make room for the markup around the value, which takes
                  // 38: 35 before it and 3 behind. The message is 1,048,553 bytes long, and only
                  // the first 1,023 characters of the value are handed on.
                  return "<Invoke DeviceId='1' Action='W' V='" + std::string(kLongest - 60, 'v') +
                         "'/>";
              },
              0,
              {"Invoke(1|W|V=" + std::string(1023, 'v') + ")"}},
        // A thousand and more attributes are read; a message of 1 MiB of them takes past its budget
        // (each attribute takes the library some hundreds of bytes).
        Shape{"ManyAttributes", [] { return ManyAttributes(16 * 1024, "<Disco"); }, 0, {"Disco"}},
        // More parameters than an action keeps: the first ones.
        Shape{"InvokeManyAttributes",
              [] { return ManyAttributes(16 * 1024, "<Invoke DeviceId='1' Action='W'"); },
              0,
              {FortyParameters()}},
        Shape{"AttributesPastBudget", [] { return ManyAttributes(kLongest, "<Disco"); }, 5, {}},
        Shape{"AttributesPastBudgetBehindDocumentType",
              [] { return ManyAttributes(kLongest, "<!DOCTYPE Disco><Disco"); },
              5,
              {}},
        Shape{"ManyElements",
              [] {
                  // About 262,000 elements side by side, each closed before the next begins. They
                  // are read within the budget, in contrast to DeepNesting, where the elements are
                  // all open at once.
                  return Fill(
                      kLongest, "<Disco>", [](int) { return std::string("<a/>"); }, "</Disco>");
              },
              0,
              {"Disco"}},
        Shape{"ManyCharacterReferences",
              [] {
                  // Five bytes of the message make one character of the value here, so reading the
                  // references must cost no more than the budget although they fill the whole
                  // message.
                  return Fill(
                      kLongest, "<Invoke DeviceId='1' Action='W' V='",
                      [](int) { return std::string("&#65;"); }, "'/>");
              },
              0,
              {"Invoke(1|W|V=" + std::string(1023, 'A') + ")"}},
        // Each element takes the full scanner some hundreds of bytes.
        Shape{"DeepNesting", [] { return Nested(kLongest, "<Disco>", "</Disco>"); }, 5, {"Disco"}},
        Shape{"DeepNestingInInvoke",
              [] { return Nested(256 * 1024, "<Invoke DeviceId='1' Action='W'>", "</Invoke>"); },
              5,
              {}},
        // An entity of about 1 MB in 99 attribute values, then in a Param's text.
        Shape{"EntityInAttributes",
              [] {
                  std::string refs;
                  // The 99 attributes take 980 bytes, since a name has one digit up to a9 and two
                  // after that. That fits into the 2,000 bytes spared by the entity's length.
                  for (int i = 0; i < 99; ++i) refs += " a" + std::to_string(i) + "='&e;'";
                  return EntityOf("Invoke", kLongest - 2000) + "<Invoke DeviceId='1' Action='W'" +
                         refs + "/>";
              },
              5,
              {}},
        Shape{"EntityInParamText",
              [] {
                  // The entity is made of A, a hexadecimal digit, so the text would be a proper
                  // value for a Param and only its size speaks against it.
                  return EntityOf("Invoke", kLongest - 2000, 'A') +
                         "<Invoke DeviceId='1' Action='W'><Params><Param Name='D'>" +
                         References(99) + "</Param></Params></Invoke>";
              },
              5,
              {}},
        // A short message whose entity expands past its budget.
        Shape{"ShortEntityInParamText",
              [] {
                  // About 20 KB of message ask for 99 times 20,000, that is 1,980,000 characters.
                  // The budget follows the message's length, so a short message is refused at a
                  // size that a long one might be allowed.
                  return EntityOf("Invoke", 20000, 'A') +
                         "<Invoke DeviceId='1' Action='W'><Params><Param Name='D'>" +
                         References(99) + "</Param></Params></Invoke>";
              },
              5,
              {}},
        // Entities well within the budget are expanded as always.
        Shape{"EntityWithinBudget",
              [] {
                  // Five references give 100,000 characters in each place. In the attribute they
                  // are cut to 1,023. In the Param they decode to 50,000 bytes, all 0xAA, which
                  // the recorder writes as 100,000 letters A again; a value of this size must
                  // arrive uncut.
                  return EntityOf("Invoke", 20000, 'A') + "<Invoke DeviceId='1' Action='W' V='" +
                         References(5) + "'><Params><Param Name='D'>" + References(5) +
                         "</Param></Params></Invoke>";
              },
              0,
              {"Invoke(1|W|V=" + std::string(1023, 'A') + "|D=bin:" + std::string(100000, 'A') +
               ")"}},
        Shape{"ManyDeclarations",
              [] {
                  // One declaration whose content model names a new element in every item. No
                  // Disco is expected, so the refusal has to come while the document type is still
                  // being read.
                  return Fill(
                      kLongest, "<!DOCTYPE Disco [<!ELEMENT Disco (#PCDATA",
                      [](int i) { return "|e" + std::to_string(i); }, ")*>]><Disco/>");
              },
              5,
              {}}),
    ShapeName);

// A document type that makes the library work far beyond the message's length: attribute
// defaults copied onto every element, parameter entities read again at every reference,
// entities expanded where their text is kept or not. Each message is refused within its budget
// (requests answered before the refusal stand), after a small part of the work it asks for:
// the whole of it would take the server seconds to minutes of processor time.
struct CostlyShape {
    // Like Shape, but every message here must be refused with 5, so there is no result to state.
    // The calls are those answered before the refusal, such as a Status handed on at its start
    // tag.
    const char* what;
    std::function<std::string()> message;
    std::vector<std::string> calls;
    // When set: refused before the entities are expanded, so the parse takes at most this
    // share of its budget (expanding them fills it).
    double peakShare = 1.0;
};

void PrintTo(const CostlyShape& shape, std::ostream* os) {
    *os << shape.what;
}

// Measures the processor time of the calling thread alone, so a busy machine that makes the test
// wait does not make it fail. It works because parse runs on the test's own thread. One second and
// 500,000,000 nanoseconds give 1.5.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The document type of attributes a0 ... a<count-1> of element x, each defaulting to value,
// then a Status whose children are x elements up to length bytes.
std::string DefaultsOnElements(int count, const std::string& value, size_t length) {
    // The x elements carry no attributes of their own, so each one receives all the defaults and
    // the work is the product of both numbers: 20,000 defaults on 170,000 elements make 3.4
    // billion attributes. With one default of 100,000 characters and a length of 140,000, the
    // 9,981 elements that fit ask for nearly a billion characters.
    std::string head = "<!DOCTYPE Status [<!ATTLIST x";
    for (int i = 0; i < count; ++i) head += " a" + std::to_string(i) + " CDATA '" + value + "'";
    head += ">]><Status DeviceId='100'>";
    return Fill(
        length, head, [](int) { return std::string("<x/>"); }, "</Status>");
}

class DocumentTypeWork : public ::testing::TestWithParam<CostlyShape> {};

// Checks the refusal from three sides: the result, the processor time and the peak of memory. The
// time limit is what catches work that is repeated without keeping anything, since the memory peak
// alone would not show it.
TEST_P(DocumentTypeWork, RefusedWithinTheBudget) {
    const CostlyShape& shape = GetParam();
    const std::string m = shape.message();
    ASSERT_LE(m.size(), kLongest);
    Recorder recorder;
    ParseXML parser(recorder);
    // Taken after the message has been built, so that putting together up to 1 MiB of text is not
    // counted as parsing.
    const double start = ThreadCpuSeconds();
    EXPECT_EQ(parser.parse(m.data(), m.size()), 5);
    // Far above what the refusal takes, even in a sanitizer build; far below the whole work.
    EXPECT_LT(ThreadCpuSeconds() - start, 5.0);
    // With a share of 0.5 the peak has to stay within half of the budget. A parser that expanded
    // the entities until the budget ran out would also return 5 but fail here, so this line is
    // what shows that the references were weighed first.
    EXPECT_LE(parser.LastParsePeak(), ParseXML::Budget(m.size()) * shape.peakShare);
    EXPECT_EQ(recorder.calls, shape.calls);
    const std::string ordinary = "<Status DeviceId='7'/>";
    ASSERT_EQ(parser.parse(ordinary.data(), ordinary.size()), 0);
    EXPECT_EQ(recorder.calls.back(), "Status(7)");
}

std::string CostlyShapeName(const ::testing::TestParamInfo<CostlyShape>& info) {
    return info.param.what;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DocumentTypeWork,
    ::testing::Values(
        // 20,000 defaults on each of 170,000 elements: 104 s of work once.
        CostlyShape{"ManyDefaultsOnManyElements",
                    [] { return DefaultsOnElements(20000, "v", kLongest); },
                    {"Status(100)"}},
        CostlyShape{"ThousandDefaultsOnManyElements",
                    [] { return DefaultsOnElements(1000, "v", 415000); },
                    {"Status(100)"}},
        CostlyShape{"LongDefaultOnManyElements",
                    [] { return DefaultsOnElements(1, std::string(100000, 'v'), 140000); },
                    {"Status(100)"}},
        CostlyShape{"OneDefaultOnEveryElement",
                    [] { return DefaultsOnElements(1, "v", kLongest); },
                    {"Status(100)"}},
        // Parameter entities read again at every reference.
        CostlyShape{"ParameterEntityComment",
                    [] {
                        // The entity's text is one comment of about a million characters. Reading
                        // it declares nothing, yet 99 references mean reading over 100 million
                        // characters, so the refusal has to count text that is read and not only
                        // text that is kept.
                        return "<!DOCTYPE Disco [<!ENTITY % p '<!--" +
                               std::string(kLongest - 2000, 'c') + "-->'>" + References(99, "%p;") +
                               "]><Disco/>";
                    },
                    {}},
        CostlyShape{"ManyParameterEntityReferences",
                    [] {
                        // Here the number of references is the cost, not their text: 349,510 of
                        // them fit into the message, and each stands for a single blank.
                        return Fill(
                            kLongest, "<!DOCTYPE Disco [<!ENTITY % p ' '>",
                            [](int) { return std::string("%p;"); }, "]><Disco/>");
                    },
                    {}},
        CostlyShape{"EntityInAttributeDefault",
                    [] {
                        return EntityOf("Invoke", kLongest - 2000) + "<!ATTLIST Invoke V CDATA '" +
                               References(99) + "'>]>" + "<Invoke DeviceId='1' Action='W'/>";
                    },
                    {}},
        // References weighed before any is expanded.
        CostlyShape{"EntityInText",
                    [] {
                        // The text stands directly in the Invoke, outside any Param, and would not
                        // be handed on. Its references count against the budget all the same.
                        return EntityOf("Invoke", kLongest - 2000) +
                               "<Invoke DeviceId='1' Action='W'>" + References(99) + "</Invoke>";
                    },
                    {},
                    0.5},
        CostlyShape{"EntityInParamText",
                    [] {
                        return EntityOf("Invoke", kLongest - 2000, 'A') +
                               "<Invoke DeviceId='1' Action='W'><Params><Param Name='D'>" +
                               References(99) + "</Param></Params></Invoke>";
                    },
                    {},
                    0.5},
        CostlyShape{"EntityInAttributes",
                    [] {
                        std::string refs;
                        for (int i = 0; i < 99; ++i) refs += " a" + std::to_string(i) + "='&e;'";
                        return EntityOf("Invoke", kLongest - 2000) +
                               "<Invoke DeviceId='1' Action='W'" + refs + "/>";
                    },
                    {},
                    0.5},
        // The message spells the name in ISO-8859-1, not as its UTF-8 bytes.
        CostlyShape{"EntityNamedInLatin1",
                    [] {
                        return "<?xml version='1.0' encoding='ISO-8859-1'?><!DOCTYPE Invoke "
                               "[<!ENTITY \xe9 '" +
                               std::string(kLongest - 2000, 'x') +
                               "'>]><Invoke DeviceId='1' Action='W'>" + References(99, "&\xe9;") +
                               "</Invoke>";
                    },
                    {},
                    0.5},
        CostlyShape{"NestedEntitiesInAttribute",
                    [] {
                        // The value of b is only ten references, 30 characters, so weighing has to
                        // follow them into a. Ten times b is a hundred times a, or 10,000,000
                        // characters; counting b by its own length would give 300.
                        return "<!DOCTYPE Register [<!ENTITY a '" + std::string(100000, 'x') +
                               "'><!ENTITY b '" + References(10, "&a;") + "'>]>" +
                               "<Register DeviceId='1' Events='" + References(10, "&b;") + "'/>";
                    },
                    {},
                    0.5}),
    CostlyShapeName);

// Documents that use a few defaults and entities read as ever.
INSTANTIATE_TEST_SUITE_P(
    DocumentTypes, Parsing,
    ::testing::Values(
        Case{"InvokeDefaults",
             {"<!DOCTYPE Invoke [<!ATTLIST Invoke Action CDATA 'Read' A CDATA 'x'>]>"
              "<Invoke DeviceId='1' B='y'/>"},
             {"Invoke(1|Read|B=y|A=x)"}},
        Case{"ParamTypeDefault",
             {"<!DOCTYPE Invoke [<!ATTLIST Param Type CDATA 'BINARY'>]><Invoke DeviceId='1' "
              "Action='W'><Params BinaryEncoding='TEXT'><Param "
              "Name='D'>0A0B</Param></Params></Invoke>"},
             {"Invoke(1|W|D=bin:0A0B)"}},
        Case{"DefaultsOnThousandsOfElements",
             {DefaultsOnElements(3, "abc", 16 * 1024)},
             {"Status(100)"}},
        Case{"EntityInDefault",
             {"<!DOCTYPE Register [<!ENTITY e 'A,B'><!ATTLIST Register Events CDATA "
              "'&e;,&e;'>]><Register DeviceId='1'/>"},
             {"Register(1|A,B,A,B)"}},
        Case{"ParameterEntity",
             {"<!DOCTYPE Register [<!ENTITY % d '<!ENTITY e \"A\">'> %d; <!-- note -->]>"
              "<Register DeviceId='1' Events='&e;,&e;'/>"},
             {"Register(1|A,A)"}},
        // References in the document type itself are not expanded there.
        Case{"ReferencesInsideEntityValues",
             {"<!DOCTYPE Register [<!ENTITY a '" + std::string(30000, 'x') + "'><!ENTITY b '" +
              References(30, "&a;") + "'>]><Register DeviceId='1' Events='&a;'/>"},
             {"Register(1|" + std::string(1023, 'x') + ")"}}),
    CaseName);

// Guards the other direction: building the parsers anew is meant for messages that leave much
// memory behind. Two hundred ordinary messages, some with a document type or some hundreds of
// attributes, must not cause it even once, and each must give exactly one call.
TEST(LongMessages, OrdinaryMessagesKeepTheParsers) {
    Recorder recorder;
    ParseXML parser(recorder);
    const std::string messages[] = {
        "<Disco/>",
        "<Invoke DeviceId='1' Action='W' A='1'><Params><Param "
        "Name='D'>00AB</Param></Params></Invoke>",
        "<!DOCTYPE Register [<!ENTITY n 'A,B'>]><Register DeviceId='1' Events='&n;'/>",
        ManyAttributes(4000, "<Disco")};
    for (int i = 0; i < 50; ++i)
        for (const std::string& m : messages) ASSERT_EQ(parser.parse(m.data(), m.size()), 0);
    EXPECT_EQ(parser.Rebuilds(), 0);
    EXPECT_EQ(recorder.calls.size(), 200u);
}

// A message without a document type takes the well-formedness scanner, or none when it is not
// markup: it must hand on exactly what the full scanner hands on, whatever the message,
// well-formed or not.
std::vector<std::string> CorpusMessages() {
    // Reads each file of the corpus as a stream of messages ended by NUL bytes. A directory that
    // cannot be opened gives an empty list, and the caller's check of the size then reports the
    // path. The order in which files are read does not matter, because each message is later given
    // to new parsers.
    std::vector<std::string> messages;
    DIR* dir = opendir(VELT_MESSAGE_CORPUS);
    if (!dir) return messages;
    while (dirent* entry = readdir(dir)) {
        // Skips the entries for the directory itself and its parent, along with hidden files.
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(std::string(VELT_MESSAGE_CORPUS) + "/" + entry->d_name,
                           std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), {});
        size_t from = 0;
        // The bytes A NUL B give two messages: A up to the NUL at 1, then B from position 2 to the
        // end. After a final NUL, from equals the size and no empty message is added, but two NULs
        // in a row do give an empty one, which is a valid input here.
        for (size_t nul; (nul = bytes.find('\0', from)) != std::string::npos; from = nul + 1)
            messages.push_back(bytes.substr(from, nul - from));
        if (from < bytes.size()) messages.push_back(bytes.substr(from));
    }
    closedir(dir);
    return messages;
}

// Runs each message through parse, which chooses the scanner itself, and through parseFull, which
// serves as the reference, and demands the same result and the same calls. What the right answer
// is does not matter here, only that the choice cannot be noticed.
TEST(ScannerChoice, BothScannersHandOnTheSameForMessagesWithoutDocumentType) {
    std::vector<std::string> messages = CorpusMessages();
    ASSERT_GT(messages.size(), 20u) << "message corpus missing: " << VELT_MESSAGE_CORPUS;
    const char* more[] = {
        "",
        "   ",
        " \r\n<Disco/>",
        // Not markup: the library stops at the first character; parse does not call it.
        "Disco",
        "\xEF\xBB\xBF\xEF\xBB\xBF<Disco/>",
        "\xFF<Disco/>",
        "\xC2\x85<Disco/>",
        "\t\r\n x",
        "DeviceId='1'/><Disco/>",
        "  text<Request DeviceId='1'/>",
        "\xEF\xBB\xBFtext<Disco/>",
        "\xC3\x28<Disco/>",
        "\x80",
        "\x4C\x6F\xA7<Disco/>",
        "&amp;<Disco/>",
        "]]><Disco/>",
        "\xEF\xBB\xBF<Status DeviceId='3'/>",
        "<?xml version='1.0' encoding='UTF-8'?><Request DeviceId='4'/>",
        "<?xml version='1.0' encoding='ISO-8859-1'?><Invoke DeviceId='4' Action='J\xF3'/>",
        "<?xml version='1.0' encoding='US-ASCII'?><Invoke DeviceId='4' Action='J\xF3'/>",
        "<?xml version='1.0' encoding='nonsense'?><Disco/>",
        "<?xml version='1.1'?><Invoke DeviceId='1' Action='A&#1;B'/>",
        "<Invoke DeviceId='1' Action='A&#1;B'/>",
        "<!-- note --><Disco/><!-- after -->",
        "<?pi data?><Status DeviceId='2'/>",
        "<Invoke DeviceId='1' Action='A' Action='B'/>",
        "<Invoke DeviceId='1' Action='&undeclared;'/>",
        "<Invoke DeviceId='1' Action='&amp;&lt;&gt;&quot;&apos;&#x41;'/>",
        "<Invoke DeviceId='1' Action='X'><Params><Param Name='A'>a&amp;b</Param>"
        "<Param Name='B'><![CDATA[<x>]]></Param></Params></Invoke>",
        "<Invoke DeviceId='1' Action='X'><Params><Param Name='A'>1</Params></Invoke>",
        "<Request DeviceId='1'/><Request DeviceId='2'/>",
        "<Request DeviceId='1'/>trailing",
        "<a:Request xmlns:a='urn:x' DeviceId='1'/>",
        "<Request DeviceId='1' xml:space='preserve'/>",
        "<Request DeviceId=\"1\"\t\n/>",
        "<Request DeviceId='1'",
        "<Request DeviceId='<'/>",
        "<Invoke DeviceId='1' Action='X'>\xC3\x28</Invoke>",
        "<Invoke DeviceId='1' Action='\xFF\xFE'/>",
        "<!doctype Disco><Disco/>",
        "<! DOCTYPE Disco><Disco/>",
    };
    for (const char* m : more) messages.push_back(m);
    // Markup up to the bounds of the well-formedness scanner, and past them.
    for (size_t count : {ParseXML::kWellFormedEqualsLimit - 1, ParseXML::kWellFormedEqualsLimit}) {
        std::string attributes;
        // The three attributes written out below bring the Invoke to exactly count equals signs,
        // since the long values contain none. At one below the limit it may take the
        // well-formedness scanner, at the limit it takes the full one. The second message repeats
        // the name numbered 0, so both sides of the limit also meet a duplicate attribute.
        for (size_t i = 0; i < count - 3; ++i)
            attributes +=
                " " + std::string(60, 'n') + std::to_string(i) + "='" + std::string(200, 'v') + "'";
        messages.push_back("<Invoke DeviceId='1' Action='X' A='1'" + attributes + "/>");
        messages.push_back("<Disco" + attributes + " " + std::string(60, 'n') +
                           "0='y'/>");  // a repeated attribute
    }
    for (size_t count : {ParseXML::kWellFormedMarkupLimit - 3, ParseXML::kWellFormedMarkupLimit}) {
        std::string open, close;
        // For an even count, the count / 2 - 1 elements have as many start as end tags, and the
        // two tags of Invoke bring the number of opening brackets to exactly count.
        for (size_t i = 0; i < count / 2 - 1; ++i) {
            std::string name = std::string(100, 'e') + std::to_string(i);
            open += "<" + name + ">";
            // The end tag goes in front of those collected so far, because the innermost element
            // has to close first.
            close = "</" + name + ">" + close;
        }
        messages.push_back("<Invoke DeviceId='1' Action='X'>" + open + close + "</Invoke>");
        // The same start tags without their end tags, so the fault appears only at the very end,
        // after all elements have been opened. Both scanners must then agree that no Invoke is
        // handed on, or that one is.
        messages.push_back("<Invoke DeviceId='1' Action='X'>" + open + "</Invoke>");
    }
    // Long ones: one scanner may stay within the budget where the other does not.
    const size_t length = 256 * 1024;
    messages.push_back(ManyAttributes(length, "<Invoke DeviceId='1' Action='W'"));
    messages.push_back(Nested(length, "<Invoke DeviceId='1' Action='W'>", "</Invoke>"));
    messages.push_back(Fill(
        length, "<Disco>", [](int i) { return "<e" + std::to_string(i) + "/>"; }, "</Disco>"));

    messages.push_back(std::string(64 * 1024, ' '));
    int chosen = 0, notMarkup = 0;
    for (const std::string& m : messages) {
        // Messages that may declare a document type are left out: the promise of equal results
        // covers only messages without one.
        if (ParseXML::MayDeclareDocumentType(m.data(), m.size())) continue;
        if (!ParseXML::TakesFullScanner(m.data(), m.size())) ++chosen;
        if (ParseXML::IsNotMarkup(m.data(), m.size())) ++notMarkup;
        Recorder fast, full;
        // New parsers and recorders for each message, so that memory or calls left from an earlier
        // message cannot make the two sides differ, or agree by chance.
        ParseXML fastParser(fast), fullParser(full);
        EXPECT_EQ(fastParser.parse(m.data(), m.size()), fullParser.parseFull(m.data(), m.size()))
            << m;
        EXPECT_EQ(fast.calls, full.calls) << m;
    }
    // These counts keep the test meaningful. If the choice sent everything to the full scanner,
    // both sides would run the same code and agree whatever the other scanner did, so enough
    // messages must really have taken each of the shorter ways.
    EXPECT_GT(chosen, 40);
    EXPECT_GT(notMarkup, 15);
}

TEST(ScannerChoice, DocumentTypesAndUnknownEncodingsTakeTheFullScanner) {
    struct {
        const char* message;
        bool full;
    } cases[] = {
        {"<Disco/>", false},
        {"  <Disco/>", false},
        {"\xEF\xBB\xBF<Disco/>", false},
        {"<?xml version='1.0'?><Disco/>", false},
        {"<!DOCTYPE Disco><Disco/>", true},
        {"<?xml version='1.0'?>\n<!DOCTYPE Disco [<!ENTITY a 'b'>]><Disco/>", true},
        {"<Disco><!DOCTYPE x></Disco>", true},
        // Not ASCII's superset: the full scanner decides.
        {"\xFE\xFF", true},
        {"\xFF\xFEx", true},
        {"\x4C\x6F\xA7\x94\x93", true},
        // Not markup, read as UTF-8: stops at once in either scanner.
        {"Disco", false},
        {"", false},
        {" \xEF\xBB\xBF", false},
        {"\xEF\xBB\xBF"
         "Disco",
         false},
        {"\x4C\x6F\xA7", false},
    };
    // Without a large amount of markup, the full scanner is chosen exactly when the message may
    // declare a document type, so one expected value serves both functions. Taking the length with
    // strlen works because no message in this table contains a NUL; those that do are built with
    // an explicit length below.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseXML::MayDeclareDocumentType(c.message, strlen(c.message)), c.full)
            << c.message;
        EXPECT_EQ(ParseXML::TakesFullScanner(c.message, strlen(c.message)), c.full) << c.message;
    }
    // UTF-16 or UCS-4 without a byte order mark.
    for (const std::string& m : {std::string("<\0?\0x", 5), std::string("\0<\0?", 4)})
        EXPECT_TRUE(ParseXML::MayDeclareDocumentType(m.data(), m.size()));
    // Much markup takes the full scanner too.
    struct {
        // A string rather than a pointer, because these messages are put together at run time and
        // need an owner until the loop has used them.
        std::string message;
        bool full;
    } markup[] = {
        {ManyAttributes(2000, "<Disco"), true},
        {"<Disco" + std::string(ParseXML::kWellFormedEqualsLimit - 1, '=') + "/>", false},
        {"<Disco" + std::string(ParseXML::kWellFormedEqualsLimit, '=') + "/>", true},
        {std::string(ParseXML::kWellFormedMarkupLimit - 1, '<'), false},
        {std::string(ParseXML::kWellFormedMarkupLimit, '<'), true},
    };
    // Each limit is the first number that goes to the full scanner; one less does not. The rows of
    // bare equals signs and opening brackets are not well-formed, which shows that the choice
    // counts characters before anything is parsed.
    for (const auto& c : markup)
        EXPECT_EQ(ParseXML::TakesFullScanner(c.message.data(), c.message.size()), c.full)
            << c.message.substr(0, 100);
    // What a document type declares still applies.
    Recorder recorder;
    ParseXML parser(recorder);
    // The entity n exists only in the message's own document type, so A,B in the recorded call
    // shows that the declaration was read and applied.
    std::string m = "<!DOCTYPE Register [<!ENTITY n 'A,B'>]><Register DeviceId='1' Events='&n;'/>";
    EXPECT_EQ(parser.parse(m.data(), m.size()), 0);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"Register(1|A,B)"});
}

}  // namespace
