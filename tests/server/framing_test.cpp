// Message framing on the wire: a message is its text followed by one NUL, in both directions,
// however the bytes are cut into receives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

using namespace velt_e2e;

namespace {

const std::string kDisco = "<Disco><Devices></Devices></Disco>";
const std::string kUnknown =
    "<GenericResponse Valid='false' ErrorCode='1005'><Message>Unknown command.</Message>"
    "</GenericResponse>";
const std::string N(1, '\0');

struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;  // sent one by one, with a pause between them
    std::vector<std::string> replies;
};

std::vector<std::string> OneByteChunks(const std::string& text) {
    std::vector<std::string> chunks;
    for (char c : text) chunks.push_back(std::string(1, c));
    return chunks;
}

class FramingTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.Start()) << server.Failure(); }
    void TearDown() override { EXPECT_EQ(server.Stop(), 0) << server.Stderr(); }
    ServerFixture server;
};

TEST_F(FramingTest, MessagesAreCutAtEachNulWhateverTheReceives) {
    const std::vector<FramingCase> cases = {
        {"split over many receives", OneByteChunks("<Disco/>" + N), {kDisco}},
        {"two messages in one receive", {"<Disco/>" + N + "<Bogus/>" + N}, {kDisco, kUnknown}},
        {"bytes after the last NUL join the next receive",
         {"<Disco/>" + N + "<Bo", "gus/>" + N},
         {kDisco, kUnknown}},
        {"a lone NUL is an empty message without reply", {N, "<Disco/>" + N}, {kDisco}},
        {"a NUL inside a chunk ends the message there",
         {"<Bogus/>" + N + N + "<Disco/>" + N},
         {kUnknown, kDisco}},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(server.Port());
        ASSERT_TRUE(client.Connected());
        for (const std::string& chunk : c.chunks) {
            ASSERT_TRUE(client.SendRaw(chunk));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        for (const std::string& expected : c.replies) {
            auto reply = client.Receive();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, expected);
        }
        EXPECT_TRUE(client.Silent(150)) << "an extra message or a stray NUL was sent";
    }
}

TEST_F(FramingTest, EveryCompleteMessageIsLoggedOnceBeforeItIsParsed) {
    TestClient client(server.Port());
    ASSERT_TRUE(client.SendRaw(N));
    for (char c : std::string("<Disco/>")) {
        ASSERT_TRUE(client.SendRaw(std::string(1, c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(client.SendRaw(N));
    ASSERT_EQ(client.Receive().value_or(""), kDisco);
    EXPECT_EQ(server.CountInLog("]>Q \r\n"), 1);
    EXPECT_EQ(server.CountInLog("]>Q <Disco/>\r\n"), 1);
    // The reply is logged once it has left, so its line may follow its arrival.
    ASSERT_TRUE(server.WaitForLog("]>R " + kDisco + "\r\n", 30000));
    EXPECT_EQ(server.CountInLog("]>R " + kDisco + "\r\n"), 1);
}

// The lines of what was received, asked and answered, in the order the log holds them.
std::vector<std::string> TrafficLines(const std::string& log) {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = log.find("]>", at)) != std::string::npos) {
        at += 2;
        size_t end = log.find("\r\n", at);
        std::string line = log.substr(at, end - at);
        if (line.rfind("* ", 0) == 0 || line.rfind("Q ", 0) == 0 || line.rfind("R ", 0) == 0)
            lines.push_back(line);
        at = end;
    }
    return lines;
}

TEST_F(FramingTest, TheReceivedBytesTheMessageAndTheReplyAreLoggedInThatOrder) {
    TestClient client(server.Port());
    // One receive completes a message and starts the next; the next receive ends it.
    ASSERT_TRUE(client.SendRaw("<Disco/>" + N + "<Bo"));
    ASSERT_EQ(client.Receive().value_or(""), kDisco);
    ASSERT_TRUE(client.SendRaw("gus/>" + N));
    ASSERT_EQ(client.Receive().value_or(""), kUnknown);
    // A receive that completes nothing has its line all the same.
    ASSERT_TRUE(client.SendRaw("<Dis"));
    ASSERT_TRUE(server.WaitForLog("]>* <Dis\r\n", 30000));
    ASSERT_TRUE(client.SendRaw("co/>" + N));
    ASSERT_EQ(client.Receive().value_or(""), kDisco);
    ASSERT_TRUE(server.WaitForLog("]>R " + kDisco, 30000, 2));
    const std::vector<std::string> expected = {
        "* <Disco/>",    "Q <Disco/>", "R " + kDisco, "* gus/>",    "Q <Bogus/>",
        "R " + kUnknown, "* <Dis",     "* co/>",      "Q <Disco/>", "R " + kDisco};
    EXPECT_EQ(TrafficLines(server.Log()), expected);
}

TEST_F(FramingTest, AnUnendedMessageOfOneMebibyteDropsThePeer) {
    TestClient greedy(server.Port());
    TestClient other(server.Port());
    std::string block(64 * 1024, 'x');
    bool sent = true;
    for (int i = 0; i < 16 && sent; ++i) sent = greedy.SendRaw(block);
    EXPECT_TRUE(greedy.WaitClosed(60000));
    EXPECT_TRUE(server.WaitForLog("without its end", 30000));
    // Nobody else noticed.
    EXPECT_EQ(other.Ask("<Disco/>").value_or(""), kDisco);
}

TEST_F(FramingTest, AMessageJustBelowTheBoundIsStillServed) {
    TestClient client(server.Port());
    // An unknown element with a long attribute: 1 MiB minus a little, then its NUL.
    std::string message = "<Bogus a='" + std::string(1024 * 1024 - 64, 'y') + "'/>";
    ASSERT_TRUE(client.Send(message));
    EXPECT_EQ(client.Receive(60000).value_or(""), kUnknown);
}

}  // namespace
