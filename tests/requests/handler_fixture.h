#pragma once
// Devices of the scripted test plug-in loaded through the real proxy into the server's
// driver list, and clients over socket pairs in its client list. Messages go in through the
// client's own receive (which hands them to the parser and the handlers); replies come out
// through the client's flush and are read on the peer's end of the socket.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "host/host_callbacks.h"
#include "requests/message_dispatch.h"

namespace requests_test {

using Texts = std::vector<std::string>;

class Handlers : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A listed scripted device with its settings (text values, then dword values).
    VELTDriver* Device(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& texts = {},
                       const std::vector<std::pair<std::string, int>>& numbers = {});
    // A listed client; link: the outbound link (no address). The address is 192.0.2.<host>.
    VELTClient* Client(bool link = false, int host = 20, int port = 50000);

    // Sends one message (its NUL added) and lets the client receive it.
    void Send(VELTClient* client, const std::string& message);
    // Collects responses, flushes and reads until at least n texts arrived or ms passed;
    // returns every text that arrived (and forgets them).
    Texts Take(VELTClient* client, size_t n = 1, int ms = 15000);
    // Sends a message and returns the texts that arrive for it (at least n).
    Texts Ask(VELTClient* client, const std::string& message, size_t n = 1, int ms = 15000);

    // The device's id as text.
    static std::string Id(VELTDriver* d);

    HostCallbacks host;
    ClientMessages messages;  // what the pump hands every message to

  private:
    std::map<VELTClient*, int> peers;           // client -> the test's end of its socket
    std::map<VELTClient*, std::string> unread;  // bytes read after the last NUL
};

// "<GenericResponse ..." of a request answered with a code, without body.
std::string Reply(int code, int deviceId);
std::string Reply(int code, const std::string& deviceId);

}  // namespace requests_test
