#pragma once
// The real veltdriver with ASCII reader plug-ins (Proxima, Nordtag): a registry of its own,
// VELT_PORTS on an AsciiBench, long timers at 1/20, and a client over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "ascii_bench.h"
#include "server_fixture.h"

namespace ascii_test {

class AsciiServerTest : public ::testing::Test {
  protected:
    static constexpr int kReplyMs = 20000;

    AsciiServerTest();
    void TearDown() override;

    // Starts the server on the devices added to `server` and connects the client.
    void StartServer();
    // The reply to the message ("<no reply>" when none came).
    std::string Ask(const std::string& message);

    AsciiBench bench;
    velt_e2e::ServerFixture server;
    velt_e2e::TestClient client;
};

}  // namespace ascii_test
