// A device's retry timer taken from the time scale: run with VELT_TIME_SCALE=0.01, a 5 s
// retry comes every 50 ms, and the plug-in build of the common library reads the setting
// for itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "driver_skeleton.h"
#include "recording_host.h"
#include "velt/time_scale.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRetryMs = 5000;

// A device that never finds its reader: each pass is one failed attempt followed by the
// retry wait.
class RetryingDevice : public CDriverSkeleton {
  public:
    using CDriverSkeleton::CDriverSkeleton;

    int getStatus(VECTOR_PARAMETERS& status) override {
        AddTextParameter(status, "Value", "Error");
        return 1;
    }
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int) override {}
    void fin(int) override {}
    void readConfig() override {}
    bool Ready() override { return false; }

    void process() override {
        {
            std::lock_guard<std::mutex> g(lock);
            attempts.push_back(Clock::now());
        }
        changed.notify_all();
        bool whole = Pause(ScaledMs(kRetryMs));
        std::lock_guard<std::mutex> g(lock);
        if (!whole && !bStop) cutShort = true;
    }

    // Waits for n attempts; returns their times (fewer on time-out).
    std::vector<Clock::time_point> WaitForAttempts(size_t n, milliseconds timeout) {
        std::unique_lock<std::mutex> l(lock);
        changed.wait_for(l, timeout, [&] { return attempts.size() >= n; });
        return attempts;
    }
    bool CutShort() {
        std::lock_guard<std::mutex> g(lock);
        return cutShort;
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Clock::time_point> attempts;
    bool cutShort = false;
};

TEST(DeviceTimer, RetryWaitFollowsTheTimeScale) {
    ASSERT_DOUBLE_EQ(TimeScale(), 0.01) << "run with VELT_TIME_SCALE=0.01";
    EXPECT_EQ(ScaledMs(kRetryMs), 50);

    velt_test::RecordingHost host;
    char name[] = "RetryDevice";
    auto* device = new RetryingDevice(&host, 7, name);
    device->StartWorker();
    auto start = Clock::now();
    // Unscaled, four attempts would take 15 s.
    std::vector<Clock::time_point> times = device->WaitForAttempts(4, milliseconds(5000));
    device->RequestStop();
    ASSERT_TRUE(device->WaitWorker(10000));
    bool cutShort = device->CutShort();
    delete device;
    pServer = nullptr;  // the host goes out of scope

    ASSERT_GE(times.size(), 4u);
    EXPECT_LT(times[3] - start, milliseconds(kRetryMs));
    for (size_t i = 1; i < 4; ++i) {
        // The whole scaled time passes between attempts: the timer is not skipped.
        EXPECT_GE(times[i] - times[i - 1], milliseconds(ScaledMs(kRetryMs)));
    }
    EXPECT_FALSE(cutShort);
}

}  // namespace
