/*
 * Gives the server its environment in the constructor, because a process receives it at launch;
 * StartServer then connects the client that Ask uses.
 */
#include "ascii_server_fixture.h"

namespace ascii_test {

AsciiServerTest::AsciiServerTest() {
    server.SetEnv("VELT_PORTS", bench.Ports());
    server.SetEnv("VELT_TIME_SCALE", "0.05");
}

void AsciiServerTest::TearDown() {
    // A server already stopped by the test skips the exit check.
    if (server.Running()) {
        EXPECT_EQ(server.Stop(), 0) << server.Stderr();
    }
}

void AsciiServerTest::StartServer() {
    ASSERT_TRUE(bench.Ready());
    ASSERT_TRUE(server.Start()) << server.Failure();
    ASSERT_TRUE(client.Connect(server.Port()));
}

std::string AsciiServerTest::Ask(const std::string& message) {
    return client.Ask(message, kReplyMs).value_or("<no reply>");
}

}  // namespace ascii_test
