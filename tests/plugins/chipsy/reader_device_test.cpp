// The PC/SC reader device on a scripted smart-card service, for what a daemon cannot be
// made to do on cue: a presence poll that fails in the middle of a read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_pcsc.h"
#include "pcsc_device.h"
#include "recording_host.h"

using namespace pcsc_device;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service fails the first poll the device makes while it works on a request: the read's
// own poll. Told by the request the device took (the polls run on its worker), not by a
// wake or a cancel: on a busy machine the request's wake may come while no poll waits, and
// the idle poll then runs its normal time.
class FailingRead : public FakePcsc {
  public:
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                         DWORD count) override {
        if (device && *device->RequestName() != '\0' && !failed) {
            failed = true;
            return SCARD_E_NO_SERVICE;
        }
        return FakePcsc::GetStatusChange(context, timeoutMs, states, count);
    }
    const PcscDevice* device = nullptr;  // set before the worker starts

  private:
    bool failed = false;  // worker only
};

class ProbeDevice : public PcscDevice {
  public:
    ProbeDevice(VeltServer* host, pcsc::PcscApi& api)
        : PcscDevice(host, 7, "Probe", "Probe", api) {}
    // Stopped as the library's finish stops a device, before any of it is taken down: the
    // worker calls ReadCard.
    ~ProbeDevice() override {
        RequestStop();
        WaitWorker(10000);
    }

  protected:
    bool ReadCard(VECTOR_PARAMETERS& list) override {
        AddTextParameter(list, "READ", "1");
        return true;
    }
};

bool WaitFor(const std::function<bool()>& condition) {
    auto until = Clock::now() + 10s;
    while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string Status(DLLDriver& device, const char* name) {
    VECTOR_PARAMETERS status;
    device.getStatus(status);
    PARAMETER* p = status.Find(name);
    return p && p->data ? std::string(p->data) : "<none>";
}

std::vector<std::string> EventNames(const velt_test::RecordingHost& host) {
    std::vector<std::string> names;
    for (const auto& e : host.Events()) names.push_back(e.name);
    return names;
}

TEST(ReaderDevice, AReadWhosePollFailsAfterACardWasSeenAnswers1006AndReopens) {
    setenv("VELT_TIME_SCALE", "0.1", 1);
    velt_test::RecordingHost host;
    FailingRead pcsc;
    pcsc.polls = {
        {SCARD_S_SUCCESS, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, {0x3B, 0x02, 0x14, 0x50}}};
    pcsc.blockingPolls = true;
    ProbeDevice device(&host, pcsc);
    pcsc.device = &device;
    device.StartWorker();
    ASSERT_TRUE(WaitFor([&] { return Status(device, "TarjetaON") == "1"; }));
    host.ClearEvents();

    VECTOR_PARAMETERS none;
    ASSERT_TRUE(device.invoke("ReadCard", none));
    char action[64] = "";
    VECTOR_PARAMETERS params;
    int code = -1;
    ASSERT_TRUE(WaitFor([&] { return device.getResponse(action, params, code, true); }));
    EXPECT_STREQ("ReadCard", action);
    EXPECT_EQ(1006, code);
    EXPECT_EQ(0, params.Count());
    // The reader is opened again ("CONNECTED") instead of being polled as if it were fine.
    ASSERT_TRUE(WaitFor([&] { return host.EventCount() >= 2; }));
    EXPECT_EQ(std::vector<std::string>({"DISCONNECTED", "CONNECTED"}), EventNames(host));
    EXPECT_EQ(2, pcsc.established);
    EXPECT_EQ("Ready", Status(device, "Value"));
}

}  // namespace
