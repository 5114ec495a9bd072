// Replies of megabytes: a device's 4,000,000 bytes reach the client byte for byte, in either
// encoding, and the trace log shows the reply's first 1,022 characters.
#include <gtest/gtest.h>

#include <string>

#include "server_fixture.h"
#include "velt/errcode.h"
#include "velt/memory.h"

using namespace velt_e2e;

namespace {

// The scripted device's "bytes" parameter: 00 01 02 ... FF 00 01 ...
std::string DeviceBytes(int count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    for (int i = 0; i < count; ++i) bytes[i] = static_cast<char>(i & 0xFF);
    return bytes;
}

// The bytes as the client's encoding writes them, by the codec every other value goes through.
std::string Encoded(int encoding, const std::string& bytes) {
    char* text = EncodeBinary(encoding, bytes.data(), static_cast<int>(bytes.size()));
    std::string out(text);
    ServerFree(text);
    return out;
}

struct BigCase {
    const char* what;
    int encoding;  // ENC_HEXA (the default) or ENC_MIME (selected)
    int bytes;
};

class BigReply : public ::testing::TestWithParam<BigCase> {};

TEST_P(BigReply, IsSentByteForByteAndLoggedCut) {
    const BigCase& c = GetParam();
    ServerFixture server;
    server.AddDevice("Dev1", PluginPath("scripted"),
                     {{"ID", 100}, {"action.Big.bytes", "Data=" + std::to_string(c.bytes)}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(client, 100)), 0);
    if (c.encoding == ENC_MIME) {
        ASSERT_EQ(client.Ask("<Select BinaryEncoding='MIME'/>").value_or(""),
                  "<GenericResponse Valid='true' ErrorCode='0'>"
                  "<BinaryEncoding Accepted='MIME'/></GenericResponse>");
    }

    const std::string expected =
        std::string(
            "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
            "Action='Big' ><Params BinaryEncoding='") +
        GetEncodingName(c.encoding) + "'><Param Name='Data' Type='BINARY'>" +
        Encoded(c.encoding, DeviceBytes(c.bytes)) +
        "</Param></Params></Response></GenericResponse>";
    // Twice: the second reply is built where the first one's memory was.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='Big'/>"));
        auto reply = client.Receive(60000);
        ASSERT_TRUE(reply.has_value()) << "round " << round;
        ASSERT_EQ(reply->size(), expected.size()) << "round " << round;
        EXPECT_TRUE(*reply == expected) << "round " << round << ": the bytes differ";
    }
    // The line of a sent reply holds its first 1,022 characters, then the line ends.
    EXPECT_TRUE(server.WaitForLog("R " + expected.substr(0, 1022) + "\r\n", 10000, 2));
    EXPECT_EQ(server.CountInLog(expected.substr(0, 1023)), 0);
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, BigReply,
    ::testing::Values(BigCase{"Hexa", ENC_HEXA, 4000000},
                      // Base64 of a length that is no multiple of three ends in padding.
                      BigCase{"Mime", ENC_MIME, 4000001}),
    [](const ::testing::TestParamInfo<BigCase>& info) { return std::string(info.param.what); });

}  // namespace
