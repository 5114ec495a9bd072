#pragma once
// The real veltdriver program, started on 127.0.0.1 with a temporary registry of scripted
// devices, and what the load generator needs to know about it.
#include <functional>
#include <map>
#include <string>

#include "server_fixture.h"
#include "wire.h"

namespace bench {

class DeviceServer {
  public:
    // traceLog: the server writes its trace log (every message received and sent), as it
    // does when "logFile" is configured; otherwise logging is off.
    explicit DeviceServer(bool traceLog);

    // count devices named prefix1..prefixN of the scripted plug-in, each with the settings.
    void AddDevices(const std::string& prefix, int count, const velt_e2e::Settings& settings);
    // One device of the plug-in built as target plugin (e.g. "folium").
    void AddDevice(const std::string& name, const std::string& plugin,
                   const velt_e2e::Settings& settings);
    // Starts the server and waits until Disco lists every device and each is in service. False with
    // the reason in Error().
    bool Start();
    void Stop();

    int Port() const { return fixture.Port(); }
    // The server's temporary folder (removed when the server object goes).
    const std::string& Dir() const { return fixture.Dir(); }
    // Device id by device name.
    int Id(const std::string& name) const;
    const std::string& Error() const { return error; }
    // Resident size of the server process now and at its peak, in KiB (-1 when unknown).
    long RssKiB() const;
    long PeakRssKiB() const;
    // From now on the peak is counted from the resident size now (false when the system does
    // not allow it).
    bool ResetPeakRss() const;
    // CPU time the server process has used so far (every thread, user and system), in
    // seconds; -1 when unknown.
    double CpuSeconds() const;
    // CPU time of the live threads so far, in seconds: the device workers (threads named
    // "dev ...") and the server's own threads. False when unknown.
    bool ThreadCpuSeconds(double& workers, double& own) const;
    // CPU time so far of the live threads of that name (e.g. "WTH_Comms", the pump), in
    // seconds; -1 when there is none.
    double ThreadCpuSecondsOf(const std::string& threadName) const;

  private:
    // Calls take with the name and the CPU seconds of each live thread; false when the
    // threads cannot be read.
    bool EachThreadCpu(
        const std::function<void(const std::string& name, double seconds)>& take) const;
    long StatusField(const char* field) const;
    bool WaitInService(Conn& c, Clock::time_point deadline);

    velt_e2e::ServerFixture fixture;
    int expected = 0;
    std::map<std::string, int> ids;
    std::string error;
};

}  // namespace bench
