/*
 * Runs a PC/SC plug-in against a private pcscd and turns what it reports into texts a test can
 * compare. SetUp prepares the environment, the daemon and the card slots; StartDevice then loads
 * the plug-in and waits for its first poll. The plug-in reports to the recording host, which the
 * event helpers read, while status and info are asked of the plug-in directly. The wait helpers
 * poll these sources until a condition holds or time runs out.
 */
#include "pcsc_plugin_fixture.h"

#include <stdlib.h>

#include <fstream>

namespace velt_test {

namespace {

// An event without a value gives "NAME", one with an empty value "NAME=".
std::string Text(const std::string& name, const std::optional<std::string>& value) {
    return value ? name + "=" + *value : name;
}

}  // namespace

PcscPluginTest::PcscPluginTest(std::string plugin, std::string timeScale)
    : pluginName(std::move(plugin)), scale(std::move(timeScale)) {}

void PcscPluginTest::SetUp() {
    SKIP_WITHOUT_PRIVATE_PCSCD();
    // Read by the plug-in when it is loaded.
    setenv("VELT_TIME_SCALE", scale.c_str(), 1);
    // The debug path below lies in the daemon's folder, so the daemon has to be started first.
    ASSERT_TRUE(pcscd.Start());
    setenv("VELT_DEBUG_OUTPUT", (pcscd.Folder() + "/plugin-debug.txt").c_str(), 1);
    for (int i = 0; i < PrivatePcscd::kSlots; ++i)
        slots[i] = std::make_unique<pcsc_sim::CardSlot>(PrivatePcscd::Port(i));
}

void PcscPluginTest::TearDown() {
    // GoogleTest calls TearDown after a skipped or failed SetUp as well, when no plug-in was
    // loaded.
    if (plugin) {
        plugin->Finish();
        plugin.reset();
    }
}

DLLDriver* PcscPluginTest::StartDevice(const std::vector<std::pair<std::string, int>>& intSettings,
                                       int slot, const std::string* name) {
    // The settings are in place before Init, so the device can find them when it starts. A given
    // name replaces the reader name only; slot still decides below whether a card is expected.
    host.PutString(kDevice, "NAME", name ? *name : PrivatePcscd::ReaderName(slot));
    for (const auto& s : intSettings) host.PutInt(kDevice, s.first, s.second);
    if (plugin) {
        plugin->Finish();
        plugin.reset();
    }
    plugin = std::make_unique<PluginLoader>(PluginLoader::BuiltPlugin(pluginName), host);
    // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded
    // and nullptr returned; callers must check for it.
    EXPECT_TRUE(plugin->Loaded()) << plugin->Error();
    if (!plugin->Loaded()) return nullptr;
    device = plugin->Init(kDevice, kId);
    const bool card = slots[slot] && slots[slot]->Inserted();
    bool ready = card ? WaitStatus("TarjetaON", "1") : WaitEvents("CARD_PRESENT", "0", 1);
    // Not fatal: the device is returned even when the poll was not seen.
    EXPECT_TRUE(ready) << "the device's first poll was not seen; status "
                       << StatusValue(device, "Value") << " " << StatusValue(device, "Error");
    return device;
}

// A failed ASSERT leaves only this helper, and the test itself goes on. A caller that wants to use
// the card later keeps its own shared_ptr.
void PcscPluginTest::LayOn(std::shared_ptr<pcsc_sim::Card> card, int slot) {
    ASSERT_TRUE(slots[slot]->Insert(std::move(card)));
    ASSERT_TRUE(pcscd.WaitCard(slot, true));
}

void PcscPluginTest::TakeOff(int slot) {
    slots[slot]->Remove();
    ASSERT_TRUE(pcscd.WaitCard(slot, false));
}

// Works on one snapshot of the events; a `from` past the end gives an empty list.
std::vector<std::string> PcscPluginTest::EventTexts(size_t from) const {
    std::vector<std::string> out;
    std::vector<RecordedEvent> events = host.Events();
    for (size_t i = from; i < events.size(); ++i)
        out.push_back(Text(events[i].name, events[i].value));
    return out;
}

// With a value given, events without one do not count.
size_t PcscPluginTest::CountEvents(const std::string& name, const char* value) const {
    size_t n = 0;
    for (const RecordedEvent& e : host.Events())
        if (e.name == name && (!value || (e.value && *e.value == value))) ++n;
    return n;
}

// Counts from the start of the recording, so events from before the call count too; clear them
// first to wait for new ones.
bool PcscPluginTest::WaitEvents(const std::string& name, const char* value, size_t n,
                                std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return CountEvents(name, value) >= n; }, timeout);
}

// Needs a device from StartDevice, since the status is asked of it on each try.
bool PcscPluginTest::WaitStatus(const std::string& name, const std::string& value,
                                std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return StatusValue(device, name) == value; }, timeout);
}

// Needs a loaded plug-in. "Version" must come first and is left out of the result.
std::vector<std::string> PcscPluginTest::DeviceTexts() const {
    std::vector<Value> info = plugin->Info();
    if (info.empty() || info[0].name != "Version") return {"no Version"};
    std::vector<std::string> out;
    for (size_t i = 1; i < info.size(); ++i) out.push_back(info[i].name + "=" + info[i].bytes);
    return out;
}

// The file is read afresh on each call; a file that cannot be opened gives an empty list.
std::vector<std::string> PcscPluginTest::DebugLines() const {
    std::ifstream in(pcscd.Folder() + "/plugin-debug.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> PcscPluginTest::ParamTexts(const Response& r) {
    std::vector<std::string> out;
    for (const Value& v : r.params) out.push_back(v.name + "=" + v.bytes);
    return out;
}

}  // namespace velt_test
