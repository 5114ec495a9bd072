// The proxy driving the scripted test plug-in and its variants.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "core/globals.h"
#include "host/host_callbacks.h"
#include "host/library_unit.h"
#include "host/velt_driver.h"
#include "host_env.h"
#include "platform/registry.h"

namespace {

using host_test::AddDevice;
using host_test::DeviceKey;
using host_test::ReadLog;
using host_test::WaitUntil;

const char kRoot[] = "SOFTWARE\\VELT\\VELTDriver";

class HostPluginProxy : public ::testing::Test {
  protected:
    // Most tests keep their proxies as locals, which are destroyed at the end of the test body,
    // before TearDown. The global list matters only to the tests that add proxies to it.
    void SetUp() override { host_test::ResetRegistryAndLog(); }
    void TearDown() override { lstVELTDriver.DeleteAll(); }

    std::map<std::string, std::string> Disco(VELTDriver& d) {
        VECTOR_PARAMETERS info;
        d.GetDiscoInfo(info);
        std::map<std::string, std::string> out;
        for (int i = 0; i < info.Count(); ++i) {
            // The map sorts its keys, so the order in which the entries were delivered is kept
            // separately. The text grows with each call, so a test that compares it should call
            // Disco once.
            order += info.Get(i)->name;
            order += ",";
            out[info.Get(i)->name] = info.Get(i)->data;
        }
        return out;
    }
    // Posts an action and waits for its response (the device answers at once).
    bool RoundTrip(VELTDriver& d, const char* action, int* code = nullptr) {
        VECTOR_PARAMETERS params;
        d.invoke(action, params);
        char name[64] = {};
        int result = -1;
        VECTOR_PARAMETERS out;
        // The answer comes from the device's own thread, so it is polled for. If none arrives
        // within 3 seconds, result keeps its -1 and the caller's code gets that value.
        bool got = WaitUntil([&] { return d.getResponse(name, out, result, true); }, 3000);
        if (code) *code = result;
        // The name is compared as well, so a response left over from another action does not count
        // as success.
        return got && std::string(name) == action;
    }
    uint32_t Dword(const std::string& key, const char* name) {
        uint32_t v = 0;
        // A missing value reads as 0xFFFFFFFF, which lets a test tell it from a stored 0.
        return reg::GetDword(key, name, &v) ? v : 0xFFFFFFFF;
    }

    HostCallbacks host;
    std::string order;
};

TEST_F(HostPluginProxy, LoadsAndDescribesTheDevice) {
    AddDevice("Reader", SCRIPTED_PATH);
    // The serial number is stored before the proxy is built, so it is already there when the
    // device loads.
    reg::SetString(DeviceKey("Reader"), "SerialNumber", "SN-42");
    VELTDriver d(&host, "Reader", SCRIPTED_PATH);
    ASSERT_TRUE(d.Ready());
    EXPECT_TRUE(d.PluginReady());
    // The registry was just emptied, so there is no NEXT_ID yet and numbering starts at 100.
    EXPECT_EQ(100, d.Id());
    EXPECT_STREQ("100", d.IdText());
    EXPECT_EQ(100, d.getDeviceId());
    EXPECT_STREQ("Reader", d.getDeviceName());

    std::map<std::string, std::string> info = Disco(d);
    EXPECT_EQ("Version,Type,Tech,Maker,Name,DeviceId,DeviceSN,", order);
    EXPECT_EQ("1.2.0.0", info["Version"]);
    EXPECT_EQ("Reader", info["Name"]);
    EXPECT_EQ("100", info["DeviceId"]);
    EXPECT_EQ("SN-42", info["DeviceSN"]);

    int code = -1;
    EXPECT_TRUE(RoundTrip(d, "Nothing", &code));  // forwarded to the device and answered
    // An action the device does not know is still answered, with an error code, so a caller
    // waiting for the response is not left hanging.
    EXPECT_EQ(ERR_UNKNOWN_COMMAND, code);
    EXPECT_FALSE(d.ConfigChanged());  // the id written at load is no change
}

TEST_F(HostPluginProxy, DeviceWithoutSerialNumberHasNoDeviceSN) {
    AddDevice("Plain", SCRIPTED_PATH);
    VELTDriver d(&host, "Plain", SCRIPTED_PATH);
    ASSERT_TRUE(d.Ready());
    Disco(d);
    // Without the setting the DeviceSN entry is left out altogether, not delivered empty.
    EXPECT_EQ("Version,Type,Tech,Maker,Name,DeviceId,", order);
}

TEST_F(HostPluginProxy, DeviceIdsFromAFreshRegistry) {
    AddDevice("First", SCRIPTED_PATH);
    AddDevice("Second", SCRIPTED_PATH);
    AddDevice("Kept", SCRIPTED_PATH);
    // An ID stored beforehand stands for a device that was numbered earlier; it must be used as it
    // is.
    reg::SetDword(DeviceKey("Kept"), "ID", 555);
    {
        VELTDriver first(&host, "First", SCRIPTED_PATH);
        EXPECT_EQ(100, first.Id());
        // NEXT_ID holds the next number to hand out. First takes 100 and leaves 101, Second takes
        // 101 and leaves 102, and Kept brings its own 555, so the counter stays at 102.
        EXPECT_EQ(101u, Dword(kRoot, "NEXT_ID"));
        EXPECT_EQ(100u, Dword(DeviceKey("First"), "ID"));
        VELTDriver second(&host, "Second", SCRIPTED_PATH);
        EXPECT_EQ(101, second.Id());
        EXPECT_EQ(102u, Dword(kRoot, "NEXT_ID"));
        VELTDriver kept(&host, "Kept", SCRIPTED_PATH);
        EXPECT_EQ(555, kept.Id());
        EXPECT_EQ(102u, Dword(kRoot, "NEXT_ID"));  // untouched
        EXPECT_EQ(555u, Dword(DeviceKey("Kept"), "ID"));
    }
    // Loaded again, a device keeps the id it was given.
    VELTDriver again(&host, "First", SCRIPTED_PATH);
    // The earlier proxies are gone, so the 100 can only come from the ID value in the device's
    // key. Taking a number from the counter would have given 102.
    EXPECT_EQ(100, again.Id());
    EXPECT_EQ(102u, Dword(kRoot, "NEXT_ID"));
}

TEST_F(HostPluginProxy, TooOldLibraryIsRefused) {
    AddDevice("Old", SCRIPTED_OLD_PATH);
    VELTDriver d(&host, "Old", SCRIPTED_OLD_PATH);
    EXPECT_FALSE(d.Ready());
    // A refused library is not kept, and with a null Library() the proxy belongs to no library
    // unit.
    EXPECT_EQ(nullptr, d.Library());
    EXPECT_NE(std::string::npos,
              ReadLog().find(std::string("Error: Version de dispositivo obsoleta (Old 1.1.1.0). "
                                         "DLL: ") +
                             SCRIPTED_OLD_PATH + " no usada\r\n"));
    EXPECT_EQ(std::string::npos, ReadLog().find("Scripted Old"));  // its device never ran
}

TEST_F(HostPluginProxy, LibraryWithoutFinishIsNotLoadedAndNeverCalled) {
    AddDevice("NoFinish", SCRIPTED_NOFINISH_PATH);
    {
        VELTDriver d(&host, "NoFinish", SCRIPTED_NOFINISH_PATH);
        EXPECT_FALSE(d.Ready());
        // The log is compared byte by byte: the accented letter is the single byte F3, not a
        // two-byte UTF-8 sequence.
        EXPECT_NE(std::string::npos,
                  ReadLog().find(std::string("Dispositivo NoFinish no se pudo cargar. Funci\xF3n: "
                                             "int finish() no encontrada en ") +
                                 SCRIPTED_NOFINISH_PATH + "\r\n"));
    }
    // Dword gives 0xFFFFFFFF for a missing value, so no id was stored for this device. In the init
    // failure test below, by contrast, the device has its id even though init throws.
    EXPECT_EQ(0xFFFFFFFF, Dword(DeviceKey("NoFinish"), "ID"));  // init never ran
    EXPECT_EQ(std::string::npos, ReadLog().find("Scripted NoFinish"));
}

TEST_F(HostPluginProxy, InitThrowingIsReportedAndTheDeviceFinished) {
    AddDevice("Broken", SCRIPTED_INITFAIL_PATH);
    {
        // The inner scope destroys the proxy before the last check, since a failed init alone does
        // not end the device; its "fin" line is expected after the destructor.
        VELTDriver d(&host, "Broken", SCRIPTED_INITFAIL_PATH);
        EXPECT_FALSE(d.Ready());
        EXPECT_NE(std::string::npos,
                  ReadLog().find("Dispositivo Broken no se pudo cargar. Error 1013: Unable to load "
                                 "critical library.\r\n"));
        EXPECT_EQ(100, d.Id());  // the id was handed out before init
    }
    // The destructor finished the library: the device's worker ran its last call.
    EXPECT_NE(std::string::npos, ReadLog().find("Scripted Broken: fin")) << ReadLog();
}

TEST_F(HostPluginProxy, SettingsChangeIsNoticedOnTheDevicesOwnKeyOnly) {
    AddDevice("Watched", SCRIPTED_PATH);
    AddDevice("Other", SCRIPTED_PATH);
    VELTDriver d(&host, "Watched", SCRIPTED_PATH);
    ASSERT_TRUE(d.Ready());
    reg::SetString(DeviceKey("Other"), "Speed", "9600");
    // Here the timeout is the expected result. A change is noticed with some delay, so a single
    // immediate check could pass before a wrong notice had arrived; 300 ms gives it time to show
    // up.
    EXPECT_FALSE(WaitUntil([&] { return d.ConfigChanged(); }, 300));
    reg::SetString(DeviceKey("Watched") + "\\Sub", "Speed", "9600");  // below the key counts
    EXPECT_TRUE(WaitUntil([&] { return d.ConfigChanged(); }));
}

TEST_F(HostPluginProxy, SettingsChangeOfAValue) {
    AddDevice("Watched", SCRIPTED_PATH);
    VELTDriver d(&host, "Watched", SCRIPTED_PATH);
    ASSERT_TRUE(d.Ready());
    // This is a dword written directly on the watched key, where the test above writes a text in a
    // subkey. Both must count as a change.
    reg::SetDword(DeviceKey("Watched"), "Ready", 1);
    EXPECT_TRUE(WaitUntil([&] { return d.ConfigChanged(); }));
}

// Atomic because the hook can run on a device's thread while the test thread reads these.
std::atomic<int> notifiedId{0};
std::atomic<int> notifiedCount{0};
void OnResponse(void* context, int deviceId) {
    // The address of the counter doubles as the context, which shows that the pointer given to
    // SetResponseNotify comes back unchanged.
    if (context == &notifiedCount) {
        // The id is stored before the count goes up, so a test that has seen a count of 1 can rely
        // on the id.
        notifiedId = deviceId;
        ++notifiedCount;
    }
}

TEST_F(HostPluginProxy, ResponseNotifyReachesTheHook) {
    AddDevice("Notifying", SCRIPTED_PATH);
    // The hook is static, shared by all proxies and not tied to the fixture. It is set before the
    // device exists and cleared only after the inner scope has destroyed it, so it does not stay
    // active for later tests.
    VELTDriver::SetResponseNotify(OnResponse, &notifiedCount);
    notifiedCount = 0;
    {
        VELTDriver d(&host, "Notifying", SCRIPTED_PATH);
        ASSERT_TRUE(d.Ready());
        EXPECT_TRUE(RoundTrip(d, "Anything"));
        // The response may be collected before the hook has counted it, so the count is waited for
        // and not checked at once.
        EXPECT_TRUE(WaitUntil([] { return notifiedCount.load() >= 1; }));
        EXPECT_EQ(100, notifiedId.load());
    }
    VELTDriver::SetResponseNotify(nullptr, nullptr);
}

// One library serving two devices: destroying one proxy leaves the other one working.
TEST_F(HostPluginProxy, TwoDevicesOfOneLibrary) {
    AddDevice("Left", SCRIPTED_PATH);
    AddDevice("Right", SCRIPTED_PATH);
    // On the heap so that it can be destroyed while the other proxy is still in use.
    auto* left = new VELTDriver(&host, "Left", SCRIPTED_PATH);
    VELTDriver right(&host, "Right", SCRIPTED_PATH);
    ASSERT_TRUE(left->Ready());
    ASSERT_TRUE(right.Ready());
    // Both proxies hold the same loaded library but have separate ids, so destroying one must not
    // finish the library under the other.
    EXPECT_EQ(left->Library(), right.Library());
    EXPECT_NE(left->Id(), right.Id());

    delete left;
    EXPECT_EQ(std::string::npos, ReadLog().find("Scripted Right: fin"));
    EXPECT_TRUE(RoundTrip(right, "StillThere"));
    EXPECT_TRUE(right.PluginReady());
}

// A device of a library whose init fails does not stop the library's working device.
TEST_F(HostPluginProxy, FailedSiblingLeavesTheWorkingDeviceRunning) {
    AddDevice("Good", SCRIPTED_INITFAIL_PATH);
    // The library's init throws unless InitError is 0. Good gets that value before it is loaded;
    // Bad does not, so the two fail and succeed within one library.
    reg::SetDword(DeviceKey("Good"), "InitError", 0);
    AddDevice("Bad", SCRIPTED_INITFAIL_PATH);
    VELTDriver good(&host, "Good", SCRIPTED_INITFAIL_PATH);
    ASSERT_TRUE(good.Ready());
    {
        VELTDriver bad(&host, "Bad", SCRIPTED_INITFAIL_PATH);
        EXPECT_FALSE(bad.Ready());
    }
    // Destroying the failed proxy must not finish the library, because the working device still
    // depends on it.
    EXPECT_EQ(std::string::npos, ReadLog().find("Scripted Good: fin"));
    EXPECT_TRUE(RoundTrip(good, "StillThere"));
}

TEST_F(HostPluginProxy, LastProxyOfALibraryFinishesEveryDevice) {
    AddDevice("Left", SCRIPTED_PATH);
    AddDevice("Right", SCRIPTED_PATH);
    {
        VELTDriver left(&host, "Left", SCRIPTED_PATH);
        VELTDriver right(&host, "Right", SCRIPTED_PATH);
        // Locals are destroyed in reverse order, so Left is the last proxy of the library. The log
        // is read only after the scope has closed, when both devices must have written "fin".
        ASSERT_TRUE(left.Ready() && right.Ready());
    }
    std::string log = ReadLog();
    EXPECT_NE(std::string::npos, log.find("Scripted Left: fin"));
    EXPECT_NE(std::string::npos, log.find("Scripted Right: fin"));
}

}  // namespace

namespace {

// A deleted subkey takes its library's other devices with it; both are finished.
TEST_F(HostPluginProxy, RemovingALibraryUnitFinishesAllItsDevices) {
    AddDevice("Left", SCRIPTED_PATH);
    AddDevice("Right", SCRIPTED_PATH);
    AddDevice("Alone", SCRIPTED_INITFAIL_PATH);
    // Alone comes from a different library file, whose init would throw without this setting.
    reg::SetDword(DeviceKey("Alone"), "InitError", 0);
    auto* left = new VELTDriver(&host, "Left", SCRIPTED_PATH);
    auto* right = new VELTDriver(&host, "Right", SCRIPTED_PATH);
    auto* alone = new VELTDriver(&host, "Alone", SCRIPTED_INITFAIL_PATH);
    ASSERT_TRUE(left->Ready() && right->Ready() && alone->Ready());
    // Alone is placed between the two on purpose, so removal has to pick out the members of the
    // unit and not a run of neighbours.
    lstVELTDriver.Add(left);
    lstVELTDriver.Add(alone);
    lstVELTDriver.Add(right);

    // Removal destroys both proxies, which is why "fin" is already in the log below. From here on
    // left and right must not be used; alone is still valid and stays in the list until TearDown.
    EXPECT_EQ(2, RemoveLibraryUnit(right));
    ASSERT_EQ(1, lstVELTDriver.Count());
    EXPECT_EQ(alone, lstVELTDriver.Get(0));
    std::string log = ReadLog();
    EXPECT_NE(std::string::npos, log.find("Scripted Left: fin"));
    EXPECT_NE(std::string::npos, log.find("Scripted Right: fin"));
    EXPECT_EQ(std::string::npos, log.find("Scripted Alone: fin"));
    EXPECT_TRUE(alone->PluginReady());
}

}  // namespace
