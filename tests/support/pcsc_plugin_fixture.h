#pragma once
// A PC/SC plug-in loaded as the server loads it, on a recording host, against a private
// pcscd whose two virtual readers hold the test's virtual cards (see private_pcscd.h; the
// program links velt_pcsc_test_main).
//
//   class ChipsyTest : public velt_test::PcscPluginTest {
//     protected: ChipsyTest() : PcscPluginTest("chipsy") {}
//   };
//   TEST_F(ChipsyTest, Reads) {
//       LayOn(std::make_shared<pcsc_sim::UidCard>(atr, uid));
//       DLLDriver* dev = StartDevice();              // on reader 0, a card on it
//       host.ClearEvents();
//       velt_test::Response r = velt_test::Call(dev, "ReadCard");
//   }
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "card.h"
#include "card_slot.h"
#include "plugin_loader.h"
#include "private_pcscd.h"

namespace velt_test {

class PcscPluginTest : public ::testing::Test {
  protected:
    // plugin: the plug-in's build target; timeScale: VELT_TIME_SCALE of the plug-in.
    explicit PcscPluginTest(std::string plugin, std::string timeScale = "0.1");

    // Skips without a private pcscd; starts it.
    void SetUp() override;
    // Finishes the plug-in before the daemon and the cards go.
    void TearDown() override;

    static constexpr const char* kDevice = "Reader1";
    static constexpr int kId = 100;

    // Loads the plug-in (a loaded one is finished and unloaded first) and starts the device on the
    // reader named by "NAME" (slot 0's reader unless settings give another "NAME"), then waits
    // until its first poll is done: "TarjetaON" "1" when a card lies on that reader, else its first
    // "CARD_PRESENT".
    DLLDriver* StartDevice(const std::vector<std::pair<std::string, int>>& intSettings = {},
                           int slot = 0, const std::string* name = nullptr);

    // Lays the card on the slot's reader and waits until pcscd sees it.
    void LayOn(std::shared_ptr<pcsc_sim::Card> card, int slot = 0);
    // Takes the card off and waits until pcscd sees the reader empty.
    void TakeOff(int slot = 0);

    // The recorded events from index `from` on, each as "NAME" or "NAME=value".
    std::vector<std::string> EventTexts(size_t from = 0) const;
    // Number of recorded events "NAME=value" (value nullptr: any or none).
    size_t CountEvents(const std::string& name, const char* value = nullptr) const;
    // Waits until at least n events "NAME=value" (value nullptr: any) were recorded.
    bool WaitEvents(const std::string& name, const char* value, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until getStatus gives value for name.
    bool WaitStatus(const std::string& name, const std::string& value,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // getInfo's texts after its first, "Version", as "NAME=value" (just "no Version" when
    // the first is another).
    std::vector<std::string> DeviceTexts() const;
    // The plug-in's debug texts so far (the debug output goes to a file of the daemon's
    // folder, kept when the test fails), one a line without its line feed.
    std::vector<std::string> DebugLines() const;
    // A response's parameters as "NAME=value".
    static std::vector<std::string> ParamTexts(const Response& r);

    PrivatePcscd pcscd;
    std::unique_ptr<pcsc_sim::CardSlot> slots[PrivatePcscd::kSlots];
    RecordingHost host;
    std::unique_ptr<PluginLoader> plugin;
    DLLDriver* device = nullptr;

  private:
    std::string pluginName;
    std::string scale;
};

}  // namespace velt_test
