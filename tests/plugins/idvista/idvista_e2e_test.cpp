// The Idvista plug-in through the real server: veltdriver runs with one Idvista device on
// our stand-in scanner library, which reads the sample documents and takes test commands on
// its control socket; a client talks to the server over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "control_socket.h"
#include "server_fixture.h"

namespace {

using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

// Given to the client as the wait for each single message, in milliseconds. UnpluggedScanner
// passes it to each Receive anew, so its loop may last longer than this in total.
const int kReplyMs = 15000;

// A file that cannot be opened gives an empty string and no failure, so a caller has to check the
// size itself.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The loop variable is unsigned so that bytes above 0x7F index the table with 0 to 15: 0xF3 gives
// "F3", where a negative char would index before the table.
std::string Hexa(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Base64 in one line, padded with '='. Whole groups of three bytes go through the loop and the
// last one or two bytes are done apart: "A" gives "QQ==" and "AB" gives "QUI=".
std::string Mime(const std::string& bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as an addition because size() is unsigned: size() - 2 would wrap to a huge number
    // for an input of one byte.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte above 0x7F could be sign-extended, and its ones would spoil the
        // bits of its neighbours.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
    }
    // One byte left fills two characters and two '='; two bytes left fill three characters and one
    // '='.
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

class IdvistaE2E : public ::testing::Test {
  protected:
    // The server runs as a process of its own, so its environment and its device are settled
    // before Start, and the port is asked for only after that. The ASSERTs end the test here,
    // since no later step can work without a connection.
    void SetUp() override {
        // Kept in a member because Sim must send to the very path the server was given.
        socket = server.Dir() + "/icar.sock";
        server.SetEnv("VELT_SIM_ICAR", socket);
        server.SetEnv("VELT_SIM_ICAR_DOCUMENTS", IDVISTA_SAMPLES);
        server.SetEnv("VELT_TIME_SCALE", "0.1");  // retries 0.5 s apart
        server.AddDevice("Idvista1", velt_e2e::PluginPath("idvista"),
                         {{"ID", 100}, {"ICAR_ACQ_DEVICE", 18}});
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
    }

    // A missing reply becomes the text "<no reply>", so a timeout shows up as a plain mismatch in
    // the caller's comparison.
    std::string Ask(const std::string& message) {
        return client.Ask(message, kReplyMs).value_or("<no reply>");
    }

    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a string; after a failure the test goes on. Only the start of the
    // answer is checked, since more text may follow "OK".
    std::string Sim(const std::string& line) {
        std::string answer;
        EXPECT_TRUE(velt_sim::SendControlLine(socket, line, answer)) << line;
        EXPECT_EQ(answer.rfind("OK", 0), 0u) << line << ": " << answer;
        return answer;
    }

    // Takes the device once its first initialisation has passed.
    void Take() {
        // The reply is compared byte for byte, so both blanks after GenericResponse count.
        EXPECT_EQ(velt_e2e::RequestWhenReady(client, 100),
                  "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0' />");
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to.
    ServerFixture server;
    TestClient client;
    std::string socket;
};

// In the order the reply has them, because the reply is compared as one string. The blank at the
// end belongs to it too: the test puts ">" right behind.
const char kCardFields[] =
    "DNI_NUMBER='99999999R' DNI_FIRSTNAME='LUCIA' DOC_NUMBER='ZZA000001' SEX='F' "
    "NATIONALITY='ESP' BIRTHDATE='14/02/1990' EXPIRY='31/12/2034' DOC_IS_DNI='1' "
    "DOC_IS_PASSPORT='0' DNI_SURNAMES='EJEMPLO MUESTRA' FotoWidth='30' FotoHeight='40' "
    "DOC_VALIDATED='1' ERROR_CODE='0' ";

TEST_F(IdvistaE2E, DiscoShowsTheScanner) {
    Take();  // listed once ready
    // The reply is compared whole, so an extra device in the list would fail the test as well.
    EXPECT_EQ(Ask("<Disco/>"),
              "<Disco><Devices><Device Version='2.0.0.407' Type='DocumentReader' "
              "Tech='ICAR_VIRTUAL_FOLDER_DEVICE' Maker='ICAR' Operation='Command' "
              "Name='Idvista1' DeviceId='100' /></Devices></Disco>");
}

TEST_F(IdvistaE2E, ReadDocumentInBothEncodings) {
    Take();
    const std::string file = ReadFile(std::string(IDVISTA_SAMPLES) + "/1_card_valid.bmp");
    // The 54 bytes are a 14-byte file header and a 40-byte info header; what follows is taken as
    // the photo. The check also catches a file that could not be read, for which substr(54) would
    // throw.
    ASSERT_GT(file.size(), 54u);
    const std::string pixels = file.substr(54);
    // Each case holds the request that selects an encoding, the name the reply must give for it,
    // and the same pixels written in that encoding by this file's own helpers.
    struct {
        const char* select;
        const char* encoding;
        std::string foto;
    } cases[] = {{"<Select BinaryEncoding='HEXA'/>", "HEXA", Hexa(pixels)},
                 {"<Select BinaryEncoding='MIME'/>", "MIME", Mime(pixels)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        // Both cases share one client, so the second Select has to replace the choice made by the
        // first. Its answer is not looked at; a choice that did not take effect shows in the
        // comparison below.
        Ask(c.select);
        // IDVISTA_SAMPLES has to be a string literal: it is joined with its neighbours at compile
        // time into one command line.
        Sim("document " IDVISTA_SAMPLES "/1_card_valid.txt photo " IDVISTA_SAMPLES
            "/1_card_valid.bmp");
        EXPECT_EQ(Ask("<Invoke DeviceId='100' Action='ReadDocument'/>"),
                  std::string("<GenericResponse Valid='true' ErrorCode='0'><Response "
                              "DeviceId='100' Action='ReadDocument' ") +
                      kCardFields + "><Params BinaryEncoding='" + c.encoding +
                      "'><Param Name='Foto' Type='BINARY'>" + c.foto +
                      "</Param></Params></Response></GenericResponse>");
    }
}

// The sample folder, read in name order: a passport failing an ultraviolet test, an
// expired card, a card without its number.
TEST_F(IdvistaE2E, SampleDocumentsInTurn) {
    Take();
    const std::string read = "<Invoke DeviceId='100' Action='ReadDocument' SendFoto='0'/>";
    // No document is queued through Sim here, so each read moves on to the next sample and the
    // four checks hold only in this order.
    EXPECT_NE(Ask(read).find("DOC_NUMBER='ZZA000001'"), std::string::npos);
    std::string passport = Ask(read);
    // Matched as one run of attributes, so nothing may stand between DNI_SURNAMES and
    // DOC_VALIDATED, where kCardFields has the photo's width and height.
    EXPECT_NE(passport.find("DOC_IS_DNI='0' DOC_IS_PASSPORT='1' DNI_SURNAMES='PRUEBA' "
                            "DOC_VALIDATED='0' ERROR_CODE='6' "),
              std::string::npos)
        << passport;
    std::string expired = Ask(read);
    EXPECT_NE(expired.find("EXPIRY='01/01/2020'"), std::string::npos) << expired;
    EXPECT_NE(expired.find("DOC_VALIDATED='0' ERROR_CODE='3' "), std::string::npos) << expired;
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask(read)), 1006);
}

// Unplugged, a read fails with the library's text and ERR_OPERATION_FAILURE for a
// subscriber, and 1006; plugged again, the device initialises and reads again.
TEST_F(IdvistaE2E, UnpluggedScanner) {
    Take();
    // Registered before the scanner is unplugged, so that the events of the failing read reach
    // this client.
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask("<Register DeviceId='100' Events='ERROR'/>")), 0);
    Sim("unplug");
    // Send is used in place of Ask because the events come before the reply and the test needs
    // them in order.
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='ReadDocument'/>"));
    std::vector<std::string> seen;
    // Gathers messages until the reply arrives. The ASSERT ends the test when nothing comes within
    // kReplyMs, so the loop cannot run forever.
    for (;;) {
        auto m = client.Receive(kReplyMs);
        ASSERT_TRUE(m.has_value());
        if (m->rfind("<GenericResponse", 0) == 0) {
            EXPECT_EQ(velt_e2e::ErrorCodeOf(*m), 1006) << *m;
            break;
        }
        seen.push_back(*m);
    }
    // Fatal, because the next two lines index the vector. Further events after the first two are
    // accepted.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "<Event DeviceId='100' Event='ERROR' Value='ICAR: scanner not connected'/>");
    EXPECT_EQ(seen[1], "<Event DeviceId='100' Event='ERROR' Value='ERR_OPERATION_FAILURE'/>");
    // The device initialises again (a retry 0.5 s after the failed one); the request waits
    // for it.
    Sim("plug");
    // The client is still registered for ERROR events, so the reply is picked by its text and not
    // taken as the next message.
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='ReadDocument'/>"));
    std::string reply = client.ReceiveContaining("<GenericResponse", kReplyMs).value_or("");
    EXPECT_EQ(velt_e2e::ErrorCodeOf(reply), 0) << reply;
    EXPECT_NE(reply.find("DOC_NUMBER='ZZA000001'"), std::string::npos) << reply;
}

// The accented letter is expected as the single Latin-1 byte 0xF3, not as UTF-8. The escape ends
// before "n" because that is not a hexadecimal digit; a letter from a to f there would be taken
// into it.
TEST_F(IdvistaE2E, ErrorDescription) {
    Take();
    EXPECT_EQ(Ask("<GetErrorDescription DeviceId='100' ErrorCode='5'/>"),
              "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0'><Description "
              "Value='Test de luz ultravioleta para la detecci\xF3n de fibrillas no validado'/>"
              "</GenericResponse>");
}

}  // namespace
