#pragma once
// Devices of the scripted test plug-in in the server's driver list, and clients over
// socket pairs in its client list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/globals.h"
#include "host/host_callbacks.h"
#include "host_env.h"
#include "platform/registry.h"
#include "requests/device_claim.h"

namespace host_test {

class ListedDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetRegistryAndLog();
        Answers() = 0;
        VELTDriver::SetResponseNotify(CountAnswer, nullptr);
    }
    void TearDown() override {
        VELTDriver::SetResponseNotify(nullptr, nullptr);
        lstVELTClient.DeleteAll();
        lstVELTDriver.DeleteAll();
        for (int fd : peers) close(fd);
    }

    // A scripted device with its settings ("name"=text or dword), listed.
    VELTDriver* Device(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& texts = {},
                       const std::vector<std::pair<std::string, int>>& numbers = {}) {
        AddDevice(name, SCRIPTED_PATH);
        for (auto& t : texts) reg::SetString(DeviceKey(name), t.first.c_str(), t.second);
        for (auto& n : numbers) reg::SetDword(DeviceKey(name), n.first.c_str(), n.second);
        auto* d = new VELTDriver(&host, name.c_str(), SCRIPTED_PATH);
        EXPECT_TRUE(d->Ready());
        lstVELTDriver.Add(d);
        return d;
    }
    // A client on one end of a socket pair (link: the outbound link), listed.
    VELTClient* Client(bool link = false) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        peers.push_back(fds[1]);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        auto* c = new VELTClient(fds[0], link ? nullptr : &address);
        lstVELTClient.Add(c);
        return c;
    }
    // Posts an action the way the Invoke handler does.
    void Invoke(VELTClient* client, VELTDriver* d, const char* action) {
        VECTOR_PARAMETERS params;
        std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
        client->ClearQueue();
        ClaimDevice(d, client);
        d->invoke(action, params);
        client->AddPending(d);
    }
    // Runs BuildResponses until n texts are queued.
    bool Collect(VELTClient* client, size_t n, int ms = 3000) {
        return WaitUntil(
            [&] {
                client->BuildResponses();
                return client->QueuedTexts().size() >= n;
            },
            ms);
    }

    // Responses the devices have set so far (counted through the response hook).
    static std::atomic<int>& Answers() {
        static std::atomic<int> count{0};
        return count;
    }
    static void CountAnswer(void*, int) { ++Answers(); }
    bool WaitAnswers(int n) {
        return WaitUntil([n] { return Answers().load() >= n; });
    }

    HostCallbacks host;
    std::vector<int> peers;
};

}  // namespace host_test
