// The running server follows its registry: a device subkey added is loaded, one deleted is
// unloaded, and a device whose settings changed is reloaded once no local client holds it
// (with the other devices of its library, which one finish stops together).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "server_fixture.h"

using namespace velt_e2e;

namespace {

using Clock = std::chrono::steady_clock;

// Name -> DeviceSN ("" when none) of every device that Disco lists.
std::map<std::string, std::string> Listed(TestClient& client) {
    std::map<std::string, std::string> devices;
    std::string disco = client.Ask("<Disco/>").value_or("");
    static const std::regex device("<Device [^>]*/>");
    static const std::regex name("Name='([^']*)'");
    static const std::regex serial("DeviceSN='([^']*)'");
    for (auto it = std::sregex_iterator(disco.begin(), disco.end(), device);
         it != std::sregex_iterator(); ++it) {
        std::string element = it->str();
        std::smatch n, s;
        if (!std::regex_search(element, n, name)) continue;
        devices[n[1]] = std::regex_search(element, s, serial) ? std::string(s[1]) : "";
    }
    return devices;
}

// Waits until the listing satisfies the check; returns the milliseconds it took for the
// server's own reasons (less the time the processes waited for a processor), or -1.
template <class Check>
long WaitListing(ServerFixture& server, TestClient& client, Check check, int timeoutMs = 60000) {
    bool met = false;
    long took = server.OwnMillis([&] {
        auto start = Clock::now();
        do {
            if ((met = check(Listed(client)))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        } while (MillisSince(start) < timeoutMs);
    });
    return met ? took : -1;
}

bool IsOk(const std::optional<std::string>& reply) {
    return reply && reply->find("ErrorCode='0'") != std::string::npos;
}

class RegistryWatchTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (server.Running()) {
            EXPECT_EQ(server.Stop(), 0) << server.Stderr();
        }
    }
    int FinCount(const std::string& device) {
        return server.CountInLog("Scripted " + device + ": fin");
    }

    ServerFixture server;
    const std::string library = PluginPath("scripted");
};

TEST_F(RegistryWatchTest, AddedSubkeyIsLoadedAndDeletedOneUnloadedEvenWhileOwned) {
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    EXPECT_TRUE(Listed(client).empty());

    server.AddDevice("Dev1", library, {{"ID", 100}, {"SerialNumber", "S1"}});
    long took = WaitListing(server, client, [](auto d) { return d.count("Dev1") == 1; });
    EXPECT_GE(took, 0) << "the added device was not loaded";
    EXPECT_LT(took, 2000);

    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(client, 100)), 0);
    server.RemoveDevice("Dev1");
    took = WaitListing(server, client, [](auto d) { return d.empty(); });
    EXPECT_GE(took, 0) << "the deleted device stayed loaded";
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(server.WaitForLog("Scripted Dev1: fin", 30000));
    EXPECT_EQ(client.Ask("<Status DeviceId='100'/>").value_or("").find("ErrorCode='1000'") !=
                  std::string::npos,
              true);
}

TEST_F(RegistryWatchTest, ADeletedDeviceWhoseKeyComesBackEmptyIsUnloaded) {
    // A plug-in that reads a setting after its subkey was deleted makes the key again,
    // empty (reading a section creates its key), possibly before the watcher has looked.
    // That key names no library: the device is gone all the same, even while a client owns
    // it. Here the scan sees the empty key at once (another device comes in the same write).
    server.AddDevice("Dev1", library, {{"ID", 100}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(client, 100)), 0);
    const std::string section = "[HKEY_LOCAL_MACHINE\\" + std::string(kProductKey) + "\\Dev1]";
    server.EditRegistryText([&](const std::string& text) {
        size_t at = text.find(section);
        EXPECT_NE(at, std::string::npos);
        return text.substr(0, at) + section + "\r\n\r\n[HKEY_LOCAL_MACHINE\\" + kProductKey +
               "\\Dev2]\r\n@=\"" + library + "\"\r\n\"ID\"=dword:00000065\r\n";
    });
    long took =
        WaitListing(server, client, [](auto d) { return !d.count("Dev1") && d.count("Dev2"); });
    EXPECT_GE(took, 0) << "the device stayed loaded on its empty key";
    EXPECT_TRUE(server.WaitForLog("Scripted Dev1: fin", 30000));
}

TEST_F(RegistryWatchTest, ChangedSettingsWaitForTheLocalOwnerThenReload) {
    server.AddDevice("Dev1", library, {{"ID", 100}, {"SerialNumber", "old"}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient owner(server.Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(owner, 100)), 0);

    server.SetDevice("Dev1", "SerialNumber", "new");
    // The watcher is not held up by the owned device: other changes are still followed.
    server.AddDevice("Dev3", library, {{"ID", 103}});
    EXPECT_GE(WaitListing(server, owner, [](auto d) { return d.count("Dev3") == 1; }), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Listed(owner)["Dev1"], "old") << "reloaded under its owner";
    EXPECT_EQ(FinCount("Dev1"), 0);

    ASSERT_TRUE(IsOk(owner.Ask("<Release DeviceId='100'/>")));
    long took = WaitListing(server, owner, [](auto d) { return d["Dev1"] == "new"; });
    EXPECT_GE(took, 0) << "not reloaded after the release";
    EXPECT_LT(took, 2500);
    EXPECT_EQ(FinCount("Dev1"), 1);
    // Reloaded with its id kept.
    EXPECT_EQ(ErrorCodeOf(RequestWhenReady(owner, 100)), 0);
}

TEST_F(RegistryWatchTest, DevicesOfOneLibraryAreUnloadedTogether) {
    server.AddDevice("Dev1", library, {{"ID", 100}, {"SerialNumber", "a1"}});
    server.AddDevice("Dev2", library, {{"ID", 101}, {"SerialNumber", "b1"}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(client, 101)), 0);

    // A change of Dev1 waits while Dev2 (same library) has a local owner.
    server.SetDevice("Dev1", "SerialNumber", "a2");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Listed(client)["Dev1"], "a1");
    EXPECT_EQ(FinCount("Dev1") + FinCount("Dev2"), 0);
    ASSERT_TRUE(IsOk(client.Ask("<Release DeviceId='101'/>")));
    EXPECT_GE(
        WaitListing(server, client, [](auto d) { return d["Dev1"] == "a2" && d.count("Dev2"); }),
        0);
    EXPECT_EQ(FinCount("Dev1"), 1);
    EXPECT_EQ(FinCount("Dev2"), 1);

    // Both devices answer after the reload (neither is left listed but stopped).
    for (int id : {100, 101}) {
        std::string request = "<Status DeviceId='" + std::to_string(id) + "'/>";
        EXPECT_NE(client.Ask(request).value_or("").find("Not Requested"), std::string::npos);
    }

    // Deleting Dev1 while Dev2 is owned takes Dev2 down with it, and Dev2 comes back.
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(client, 101)), 0);
    server.RemoveDevice("Dev1");
    EXPECT_GE(
        WaitListing(server, client, [](auto d) { return !d.count("Dev1") && d.count("Dev2"); }), 0);
    EXPECT_TRUE(server.WaitForLog("Scripted Dev2: fin", 30000, 2));
    std::string status = client.Ask("<Status DeviceId='101'/>").value_or("");
    EXPECT_NE(status.find("ErrorCode='0'"), std::string::npos) << status;
}

TEST_F(RegistryWatchTest, ASubkeyWithAnOverlongNameIsSkippedNotTheEndOfTheScan) {
    server.AddDevice(std::string(70, 'A'), library);
    server.AddDevice("Dev1", library, {{"ID", 100}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    auto devices = Listed(client);
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.count("Dev1"), 1u);
}

}  // namespace
