#include "device_server.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "cpus.h"
#include "wire.h"

namespace bench {

DeviceServer::DeviceServer(bool traceLog) {
    // As installed, the trace log lives in a folder of its own, away from the registry
    // file's folder (which the server watches for changes).
    std::string logs = fixture.Dir() + "/logs";
    mkdir(logs.c_str(), 0700);
    fixture.SetRoot("logFile", traceLog ? logs + "/veltdriver.log" : std::string());
}

void DeviceServer::AddDevices(const std::string& prefix, int count,
                              const velt_e2e::Settings& settings) {
    for (int i = 1; i <= count; ++i) AddDevice(prefix + std::to_string(i), "scripted", settings);
}

void DeviceServer::AddDevice(const std::string& name, const std::string& plugin,
                             const velt_e2e::Settings& settings) {
    fixture.AddDevice(name, velt_e2e::PluginPath(plugin), settings);
    ++expected;
}

bool DeviceServer::Start() {
    bool started;
    {
        OnServerCpus place;  // the server process inherits the CPUs of the thread starting it
        started = fixture.Start({"-d"}, 120000);
    }
    if (!started) {
        error = "the server did not start: " + fixture.Failure();
        return false;
    }
    Conn c;
    if (!c.Connect(fixture.Port())) {
        error = "cannot connect to the server";
        return false;
    }
    auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string disco;
    while (Clock::now() < deadline) {
        ids.clear();
        if (!c.Send("<Disco/>") || !c.Receive(disco, 5000)) {
            error = "no answer to Disco";
            return false;
        }
        std::string_view rest = disco;
        for (size_t at = rest.find("<Device "); at != std::string_view::npos;
             at = rest.find("<Device ", at + 1)) {
            std::string_view device = rest.substr(at, rest.find("/>", at) - at);
            std::string name(AttributeOf(device, "Name"));
            std::string id(AttributeOf(device, "DeviceId"));
            if (!name.empty() && !id.empty()) ids[name] = std::stoi(id);
        }
        if (static_cast<int>(ids.size()) >= expected) return WaitInService(c, deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = "Disco listed " + std::to_string(ids.size()) + " of " + std::to_string(expected) +
            " devices";
    return false;
}

// Listed is not yet in service: a scripted device refuses Request with 1011 (out of service)
// until its worker has read its settings. (Status cannot tell: to a client that has not taken
// the device it answers "Not Requested".) Each device is requested until it is taken, then
// released.
bool DeviceServer::WaitInService(Conn& c, Clock::time_point deadline) {
    std::string reply;
    for (const auto& [name, id] : ids) {
        const std::string device = " DeviceId='" + std::to_string(id) + "'/>";
        for (;;) {
            if (!c.Send("<Request" + device) || !c.Receive(reply, 5000)) {
                error = "no answer to Request";
                return false;
            }
            if (reply.find("ErrorCode='1011'") == std::string::npos) break;
            if (Clock::now() >= deadline) {
                error = "device " + name + " does not come into service";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (reply.find("ErrorCode='0'") == std::string::npos) {
            error = "device " + name + " refused: " + reply;
            return false;
        }
        if (!c.Send("<Release" + device) || !c.Receive(reply, 5000) ||
            reply.find("ErrorCode='0'") == std::string::npos) {
            error = "device " + name + " not released: " + reply;
            return false;
        }
    }
    return true;
}

void DeviceServer::Stop() {
    fixture.Stop(15, 30000);
}

int DeviceServer::Id(const std::string& name) const {
    auto it = ids.find(name);
    return it == ids.end() ? -1 : it->second;
}

long DeviceServer::StatusField(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(fixture.Pid()) + "/status");
    std::string line;
    size_t n = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stol(line.substr(n + 1));
    return -1;
}

double DeviceServer::CpuSeconds() const {
    // /proc/<pid>/stat: "pid (comm) state ..." with utime and stime the 14th and 15th
    // fields, in clock ticks; comm may hold spaces, so count from its closing parenthesis.
    std::ifstream in("/proc/" + std::to_string(fixture.Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    long ticks = sysconf(_SC_CLK_TCK);
    if (!fields || ticks <= 0) return -1;
    return static_cast<double>(user + system) / static_cast<double>(ticks);
}

bool DeviceServer::EachThreadCpu(
    const std::function<void(const std::string& name, double seconds)>& take) const {
    std::string tasks = "/proc/" + std::to_string(fixture.Pid()) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    if (!dir) return false;
    bool any = false;
    while (struct dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        std::string task = tasks + "/" + entry->d_name;
        std::string name;
        unsigned long long runNs = 0;
        std::ifstream comm(task + "/comm"), sched(task + "/schedstat");
        // schedstat: time on the CPU, time waiting for it, slices; in nanoseconds.
        if (!std::getline(comm, name) || !(sched >> runNs)) continue;
        take(name, static_cast<double>(runNs) / 1e9);
        any = true;
    }
    return any;
}

bool DeviceServer::ThreadCpuSeconds(double& workers, double& own) const {
    workers = own = 0;
    return EachThreadCpu([&](const std::string& name, double seconds) {
        (name.rfind("dev ", 0) == 0 ? workers : own) += seconds;
    });
}

double DeviceServer::ThreadCpuSecondsOf(const std::string& threadName) const {
    double seconds = -1;
    EachThreadCpu([&](const std::string& name, double taken) {
        if (name == threadName) seconds = std::max(seconds, 0.0) + taken;
    });
    return seconds;
}

long DeviceServer::RssKiB() const {
    return StatusField("VmRSS");
}
long DeviceServer::PeakRssKiB() const {
    return StatusField("VmHWM");
}

bool DeviceServer::ResetPeakRss() const {
    // Writing 5 to clear_refs sets the process's peak resident size to its resident size.
    std::ofstream out("/proc/" + std::to_string(fixture.Pid()) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace bench
