/*
 * Drives one loaded fingerprint plug-in against a host owned by the test, and builds the requests
 * and expected bytes the tests compare. A test starts a device under a fresh section name, then
 * steers it by writing integers to that section and reads back counters the plug-in wrote there.
 * Requests go in through invoke, while answers, events and status are waited for with kWait as the
 * limit. The host outlives a reload of the plug-in, but device pointers do not.
 */
#include "fingerprint_fixture.h"

#include <cstdlib>

#include "velt/parameter.h"

namespace fingerprint_test {

namespace {

const Ms kWait(60000);  // for an answer: far above the normal time

}  // namespace

Arg TextArg(const std::string& name, const std::string& value) {
    return Arg{name, value, false};
}

Arg BinArg(const std::string& name, const std::string& value) {
    return Arg{name, value, true};
}

std::vector<std::string> Names(const Response& r) {
    std::vector<std::string> names;
    for (const auto& v : r.params) names.push_back(v.name);
    return names;
}

std::string Value(const Response& r, const std::string& name) {
    const velt_test::Value* v = r.Find(name);
    // The marker lets a test tell an absent parameter from one that is present but empty.
    return v ? v->bytes : "<none>";
}

std::string TemplateOf(int finger) {
    std::string t(384, '\0');
    // Must stay equal to the probe driver's own formula, or comparisons fail. Finger 5 at i = 10
    // gives 185 + 110 = 295, masked to 39.
    for (int i = 0; i < 384; ++i) t[i] = static_cast<char>((finger * 37 + i * 11) & 0xff);
    return t;
}

std::string ImageOf(int finger) {
    std::string image(24, '\0');
    for (int i = 0; i < 24; ++i) image[i] = static_cast<char>(finger * 16 + i);
    return image;
}

void FingerprintTest::SetUp() {
    // Long timers (the pause after a failed open) run shorter; the plug-in and the libraries
    // it loads read the scale when they are loaded.
    ASSERT_EQ(setenv("VELT_TIME_SCALE", std::to_string(scale).c_str(), 1), 0);
    plugin = std::make_unique<velt_test::PluginLoader>(velt_test::PluginLoader::BuiltPlugin(target),
                                                       host);
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
}

void FingerprintTest::TearDown() {
    if (!plugin) return;
    // Finish comes before Unload, and the path is read before reset destroys the loader that holds
    // it.
    EXPECT_EQ(plugin->Finish(), 0);
    EXPECT_TRUE(plugin->Unload());
    EXPECT_FALSE(velt_test::PluginLoader::IsLoaded(plugin->Path()));
    plugin.reset();
    // Templates, images and answers all went back through the host.
    EXPECT_EQ(host.OutstandingAllocations(), 0);
    EXPECT_EQ(host.ForeignFrees(), 0);
}

void FingerprintTest::Reload() {
    // The qualified call skips any override in a derived fixture, so only the checks above run
    // here.
    FingerprintTest::TearDown();
    // The pointers belong to the unloaded library. nextId is not reset, so new devices never pick
    // up settings or counters left in the host.
    devices.clear();
    plugin = std::make_unique<velt_test::PluginLoader>(velt_test::PluginLoader::BuiltPlugin(target),
                                                       host);
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
}

DLLDriver* FingerprintTest::Start(const std::vector<std::pair<std::string, int>>& settings,
                                  bool waitReady) {
    int id = nextId++;
    std::string name = "Finger" + std::to_string(id);
    // Settings go in before Init because opening the device already reads some, such as
    // "OpenFails".
    for (const auto& s : settings) host.PutInt(name, s.first, s.second);
    DLLDriver* device = plugin->Init(name, id);
    EXPECT_NE(device, nullptr);
    devices.emplace_back(device, name);
    if (device && waitReady) {
        EXPECT_TRUE(WaitStatus(device, "Ready"));
    }
    return device;
}

const std::string& FingerprintTest::Name(DLLDriver* device) const {
    for (const auto& d : devices)
        if (d.first == device) return d.second;
    // A static string keeps the returned reference valid for an unknown device. A reference into
    // devices may dangle after the next Start, which can reallocate the vector.
    static const std::string none;
    return none;
}

bool FingerprintTest::Send(DLLDriver* device, const std::string& action,
                           const std::vector<Arg>& args) {
    VECTOR_PARAMETERS list;
    for (const Arg& a : args) {
        if (a.binary) {
            // The explicit size keeps zero bytes, which every template contains; the text form
            // below ends at the first one.
            PARAMETER p(a.name.c_str(), a.value.data(), static_cast<int>(a.value.size()));
            list.Add(&p);
        } else {
            PARAMETER p(a.name.c_str(), a.value.c_str());
            list.Add(&p);
        }
    }
    return device->invoke(action.c_str(), list);
}

Response FingerprintTest::Call(DLLDriver* device, const std::string& action,
                               const std::vector<Arg>& args) {
    Send(device, action, args);
    return Next(device);
}

Response FingerprintTest::Next(DLLDriver* device) {
    Response r;
    velt_test::Collect(device, r, kWait);
    return r;
}

void FingerprintTest::Set(DLLDriver* device, const std::string& key, int value) {
    host.PutInt(Name(device), key, value);
}

int FingerprintTest::Count(DLLDriver* device, const std::string& key) const {
    // A counter not yet written reads as 0, and so does a misspelt key.
    return host.IntValue(Name(device), key).value_or(0);
}

std::string FingerprintTest::SettingText(DLLDriver* device, const std::string& key) const {
    return host.StringValue(Name(device), key).value_or("");
}

std::vector<std::string> FingerprintTest::Events(DLLDriver* device) const {
    std::vector<std::string> names;
    for (const auto& e : host.Events())
        if (e.deviceId == device->getDeviceId()) names.push_back(e.name);
    return names;
}

bool FingerprintTest::WaitEvent(DLLDriver* device, const std::string& name, size_t n) const {
    return velt_test::WaitUntil(
        [&] {
            size_t seen = 0;
            // Counts from the device's first event, not from this call: to wait for a second
            // "MATCHOK", pass n = 2.
            for (const std::string& e : Events(device)) seen += e == name;
            return seen >= n;
        },
        kWait);
}

bool FingerprintTest::WaitStatus(DLLDriver* device, const std::string& value) const {
    // Compares only the current value, so a status that has already passed is not noticed.
    return velt_test::WaitUntil([&] { return velt_test::StatusValue(device, "Value") == value; },
                                kWait);
}

}  // namespace fingerprint_test
