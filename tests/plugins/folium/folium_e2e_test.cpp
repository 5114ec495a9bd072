// The document-folder plug-in through the real server: veltdriver runs on a registry of its
// own with two Folium devices, and a client talks to it over TCP on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "server_fixture.h"

namespace {

using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

// This is the limit for one reply, not a wait: a reply that comes sooner is handled at once.
const int kReplyMs = 15000;

// A document with CR LF line ends, an apostrophe, "&", "<" inside text and UTF-8 bytes: all
// of it must reach the client byte for byte inside the CDATA section.
const std::string kDocument1 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Document>\r\n"
    "  <DNI_SURNAMES>O'Neill & Ib\xC3\xA1\xC3\xB1"
    "ez</DNI_SURNAMES>\r\n  <NOTE>a<b</NOTE>\r\n</Document>\r\n";
// With its wrapper this is 67 bytes, four more than the short document below, and it already
// travels as a Param element instead of an attribute.
const std::string kDocument2 = "<Document><DOC_NUMBER>ZZB300102</DOC_NUMBER></Document>";
// With its CDATA wrapper 63 bytes: short enough to travel as an attribute of the Response,
// where "<" must be escaped.
const std::string kShortDocument = "<Document><DOC_NUMBER>SHORT</DOC_NUMBER></Document>";

// A photo holding NUL, 0xFF and the bytes of "'", "<" and "&".
const std::string kPhoto("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01'<&\xFF\xD9", 17);
// Two digits for each of the 17 bytes, 34 in all, with the NULs as "00".
const char kPhotoHexa[] = "FFD8FFE000104A4649460001273C26FFD9";
// Seventeen bytes are five groups of three and two bytes over, so the 24 characters end in a
// single "=".
const char kPhotoMime[] = "/9j/4AAQSkZJRgABJzwm/9k=";

// The text ends in a space because the Name attribute follows it directly in the Disco reply.
const char kDocumentReaderInfo[] =
    "Version='" FOLIUM_VERSION "' Type='DocumentReader' Tech='FILE' Maker='VELT' ";

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link counts as present even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

std::string RequestOk(int id) {
    // Replies are compared as exact text, so the two spaces after GenericResponse matter.
    return "<GenericResponse  DeviceId='" + std::to_string(id) + "' Valid='true' ErrorCode='0' />";
}

std::string ReadInvoke(int id) {
    return "<Invoke DeviceId='" + std::to_string(id) + "' Action='ReadDocument'/>";
}

// The id goes into the attribute unescaped, so callers must pass one without an apostrophe or
// markup.
std::string EraseInvoke(int id, const std::string& documentId) {
    return "<Invoke DeviceId='" + std::to_string(id) + "' Action='EraseDocument' DocumentId='" +
           documentId + "'/>";
}

// The reply to a successful ReadDocument; no Foto element when foto is empty.
std::string ReadReply(int id, const std::string& documentId, const std::string& document,
                      const std::string& encoding, const std::string& foto) {
    // This form suits documents too long for an attribute: the id stays an attribute of the
    // Response and the document becomes a Param. A short document needs its reply spelled out, as
    // the erase test does for Folium2.
    std::string reply = "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" +
                        std::to_string(id) + "' Action='ReadDocument' DocumentId='" + documentId +
                        "' ><Params BinaryEncoding='" + encoding +
                        "'><Param Name='Document' Type='TEXT'><![CDATA[" + document + "]]></Param>";
    if (!foto.empty()) reply += "<Param Name='Foto' Type='BINARY'>" + foto + "</Param>";
    return reply + "</Params></Response></GenericResponse>";
}

std::string EmptyResponse(int id, const std::string& action, int code) {
    std::string body = "<Response DeviceId='" + std::to_string(id) + "' Action='" + action + "' />";
    if (code == 0)
        return "<GenericResponse Valid='true' ErrorCode='0'>" + body + "</GenericResponse>";
    // Just two messages are known here, so the expected text is right for 1015 and 1005 but not
    // for other error codes.
    const char* message = code == 1015 ? "Cannot open file." : "Unknown command.";
    return "<GenericResponse Valid='false' ErrorCode='" + std::to_string(code) + "'><Message>" +
           message + "</Message>" + body + "</GenericResponse>";
}

std::string HexDecode(const std::string& hex) {
    // Digits and upper-case letters are understood, as the server sends them: 'F' gives 15, so
    // "FF" gives 255. Lower-case letters would decode wrongly.
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return bytes;
}

// Two document folders, each served by one Folium device of the same library: Folium1
// (id 100) with 0001 and its photo and 0002 without one, Folium2 (id 101) with a document
// of the same name 0001.
class FoliumE2E : public ::testing::Test {
  protected:
    // Folders, files and devices are set up before the server starts. The order of the two
    // AddDevice calls matters, because the tests count on id 100 for Folium1 and 101 for Folium2.
    void SetUp() override {
        folder1 = server.Dir() + "/docs1";
        folder2 = server.Dir() + "/docs2";
        mkdir(folder1.c_str(), 0700);
        mkdir(folder2.c_str(), 0700);
        WriteFile(folder1 + "/0001.xml", kDocument1);
        WriteFile(folder1 + "/0001_foto.jpg", kPhoto);
        WriteFile(folder1 + "/0002.xml", kDocument2);
        WriteFile(folder2 + "/0001.xml", kShortDocument);
        WriteFile(folder2 + "/0001_foto.jpg", kPhoto);
        // One path without its final separator, one with it.
        server.AddDevice("Folium1", PluginPath("folium"), {{"path", folder1}});
        server.AddDevice("Folium2", PluginPath("folium"), {{"path", folder2 + "/"}});
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
    }

    std::string Ask(const std::string& message) {
        // A missing reply becomes a text that matches no expected answer, so the comparison in the
        // test fails and shows it.
        return client.Ask(message, kReplyMs).value_or("<no reply>");
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to.
    ServerFixture server;
    TestClient client;
    std::string folder1, folder2;
};

TEST_F(FoliumE2E, DiscoListsEveryFolderWithTheIdItWasGiven) {
    EXPECT_EQ(Ask("<Disco/>"), std::string("<Disco><Devices><Device ") + kDocumentReaderInfo +
                                   "Name='Folium1' DeviceId='100' /><Device " +
                                   kDocumentReaderInfo +
                                   "Name='Folium2' DeviceId='101' /></Devices></Disco>");
    // The id in the list must also be the one stored with the device's settings.
    EXPECT_EQ(server.DeviceValue("Folium1", "ID"), velt_e2e::Setting(100));
    EXPECT_EQ(server.DeviceValue("Folium2", "ID"), velt_e2e::Setting(101));
}

struct EncodingCase {
    const char* name;
    const char* select;  // nullptr: the client keeps the default encoding
    const char* selectReply;
    const char* encoding;
    const char* foto;
};

// GoogleTest calls this to show the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* out) {
    *out << c.name;
}

// FoliumE2E is already a Test, so WithParamInterface is used to add GetParam alone. TestWithParam
// would bring in Test a second time.
class FoliumEncodings : public FoliumE2E, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(FoliumEncodings, ReadDocumentDeliversTheFirstDocumentAndLeavesItInPlace) {
    const EncodingCase& c = GetParam();
    ASSERT_EQ(Ask("<Request DeviceId='100'/>"), RequestOk(100));
    // The default case sends no Select at all, which shows that HEXA applies without being asked
    // for.
    if (c.select) {
        EXPECT_EQ(Ask(c.select), c.selectReply);
    }

    const std::string expected = ReadReply(100, "0001", kDocument1, c.encoding, c.foto);
    EXPECT_EQ(Ask(ReadInvoke(100)), expected);
    // Reading removes nothing: the same document comes again.
    EXPECT_EQ(Ask(ReadInvoke(100)), expected);
    EXPECT_TRUE(Exists(folder1 + "/0001.xml"));
    EXPECT_TRUE(Exists(folder1 + "/0001_foto.jpg"));
}

// The last argument names each test after its case, for example ".../Mime". Names must be unique
// and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Encodings, FoliumEncodings,
    ::testing::Values(EncodingCase{"Default", nullptr, nullptr, "HEXA", kPhotoHexa},
                      EncodingCase{"Hexa", "<Select BinaryEncoding='HEXA'/>",
                                   "<GenericResponse Valid='true' ErrorCode='0'><BinaryEncoding "
                                   "Accepted='HEXA'/></GenericResponse>",
                                   "HEXA", kPhotoHexa},
                      EncodingCase{"Mime", "<Select BinaryEncoding='MIME'/>",
                                   "<GenericResponse Valid='true' ErrorCode='0'><BinaryEncoding "
                                   "Accepted='MIME'/></GenericResponse>",
                                   "MIME", kPhotoMime},
                      EncodingCase{"MimeWinsOverHexa", "<Select BinaryEncoding='HEXA,MIME'/>",
                                   "<GenericResponse Valid='true' ErrorCode='0'><BinaryEncoding "
                                   "Accepted='MIME'/></GenericResponse>",
                                   "MIME", kPhotoMime}),
    [](const ::testing::TestParamInfo<EncodingCase>& info) { return info.param.name; });

TEST_F(FoliumE2E, EraseDocumentRemovesTheDocumentAndItsPhoto) {
    // The client has to request a device before it may invoke an action on it; without this the
    // erase would be answered with error 1001.
    ASSERT_EQ(Ask("<Request DeviceId='100'/>"), RequestOk(100));

    EXPECT_EQ(Ask(EraseInvoke(100, "0001")), EmptyResponse(100, "EraseDocument", 0));
    EXPECT_FALSE(Exists(folder1 + "/0001.xml"));
    EXPECT_FALSE(Exists(folder1 + "/0001_foto.jpg"));
    EXPECT_TRUE(Exists(folder1 + "/0002.xml"));
    // The other device's folder is its own.
    EXPECT_TRUE(Exists(folder2 + "/0001.xml"));
    EXPECT_TRUE(Exists(folder2 + "/0001_foto.jpg"));

    // The next document has no photo: two response parameters.
    EXPECT_EQ(Ask(ReadInvoke(100)), ReadReply(100, "0002", kDocument2, "HEXA", ""));
    // Gone is gone.
    EXPECT_EQ(Ask(EraseInvoke(100, "0001")), EmptyResponse(100, "EraseDocument", 1015));

    EXPECT_EQ(Ask(EraseInvoke(100, "0002")), EmptyResponse(100, "EraseDocument", 0));
    EXPECT_EQ(Ask(ReadInvoke(100)), EmptyResponse(100, "ReadDocument", 1015));

    // Folium2 still delivers its own document, short enough to be an attribute.
    ASSERT_EQ(Ask("<Request DeviceId='101'/>"), RequestOk(101));
    // The document has moved from the Params into an attribute, so Foto is the one Param left.
    // Within the attribute "<" is written as "&lt;" while ">" and the CDATA marks stay as they
    // are.
    EXPECT_EQ(Ask(ReadInvoke(101)),
              std::string("<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='101' "
                          "Action='ReadDocument' DocumentId='0001' Document='&lt;![CDATA[&lt;"
                          "Document>&lt;DOC_NUMBER>SHORT&lt;/DOC_NUMBER>&lt;/Document>]]>' >"
                          "<Params BinaryEncoding='HEXA'><Param Name='Foto' Type='BINARY'>") +
                  kPhotoHexa + "</Param></Params></Response></GenericResponse>");
}

TEST_F(FoliumE2E, EraseNeverReachesOutsideTheFolder) {
    WriteFile(server.Dir() + "/outside.xml", "<Document/>");
    mkdir((folder1 + "/sub").c_str(), 0700);
    WriteFile(folder1 + "/sub/inner.xml", "<Document/>");
    ASSERT_EQ(Ask("<Request DeviceId='100'/>"), RequestOk(100));

    const struct {
        const char* invoke;
        // The survivor is what a wrongly accepted id would reach: from docs1, "../outside" plus
        // ".xml" leads to outside.xml in the server's folder. In the last case, which gives no id,
        // it is the document at the front of the queue.
        const char* survivor;  // relative to the server's folder
    } cases[] = {
        {"<Invoke DeviceId='100' Action='EraseDocument' DocumentId='../outside'/>", "outside.xml"},
        {"<Invoke DeviceId='100' Action='EraseDocument' DocumentId='sub/inner'/>",
         "docs1/sub/inner.xml"},
        {"<Invoke DeviceId='100' Action='EraseDocument' DocumentId='sub'/>", "docs1/sub"},
        {"<Invoke DeviceId='100' Action='EraseDocument'/>", "docs1/0001.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.invoke);
        EXPECT_EQ(Ask(c.invoke), EmptyResponse(100, "EraseDocument", 1015));
        EXPECT_TRUE(Exists(server.Dir() + "/" + c.survivor));
    }
    // After the refusals the same client can still read, and both the document and its photo are
    // unchanged.
    EXPECT_EQ(Ask(ReadInvoke(100)), ReadReply(100, "0001", kDocument1, "HEXA", kPhotoHexa));
}

TEST_F(FoliumE2E, UnknownActionAndNonOwnerAreRefused) {
    // Not requested yet: refused at once, nothing reaches the device.
    EXPECT_EQ(Ask(ReadInvoke(100)),
              "<GenericResponse  DeviceId='100' Valid='false' ErrorCode='1001'><Message>You must "
              "request this device before send commands or request events.</Message>"
              "</GenericResponse>");
    ASSERT_EQ(Ask("<Request DeviceId='100'/>"), RequestOk(100));
    // Now the device itself refuses: the action differs from the real one in case alone, and the
    // reply repeats it as sent.
    EXPECT_EQ(Ask("<Invoke DeviceId='100' Action='readdocument'/>"),
              EmptyResponse(100, "readdocument", 1005));
    EXPECT_TRUE(Exists(folder1 + "/0001.xml"));
}

TEST_F(FoliumE2E, LargeDocumentAndPhotoArriveWhole) {
    // The fixed seed gives the same photo on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string photo(300000, '\0');
    for (char& b : photo) b = static_cast<char>(random() & 0xFF);
    // Each line holds the length of the document so far, starting with 10, so a piece that was
    // lost, repeated or moved would show.
    std::string document = "<Document>";
    while (document.size() < 20000)
        document += "<LINE>" + std::to_string(document.size()) + "</LINE>";
    document += "</Document>";
    // The server is already running, and the read has to deliver these new contents instead of the
    // files written in SetUp.
    WriteFile(folder1 + "/0001.xml", document);
    WriteFile(folder1 + "/0001_foto.jpg", photo);
    ASSERT_EQ(Ask("<Request DeviceId='100'/>"), RequestOk(100));

    const std::string reply = Ask(ReadInvoke(100));
    const std::string fotoStart = "<Param Name='Foto' Type='BINARY'>";
    const size_t start = reply.find(fotoStart);
    ASSERT_NE(start, std::string::npos) << reply.substr(0, 300);
    const size_t end = reply.find("</Param>", start);
    ASSERT_NE(end, std::string::npos);
    const std::string hex = reply.substr(start + fotoStart.size(), end - start - fotoStart.size());
    EXPECT_EQ(hex.size(), 2 * photo.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing 300000 bytes of binary.
    EXPECT_TRUE(HexDecode(hex) == photo) << "the photo arrived changed";
    // The digits come from the reply itself, but they were decoded and checked above. What this
    // adds is the rest of the reply, with the long document in it.
    EXPECT_EQ(reply, ReadReply(100, "0001", document, "HEXA", hex));
}

}  // namespace
