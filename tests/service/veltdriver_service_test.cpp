// The product's service: maintenance commands against a temporary unit folder and registry,
// the "home" value, and a run under a fake notify socket with a fake server behind the hooks.
#include "service/veltdriver_service.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "host/loader.h"
#include "log/log_file.h"
#include "notify_listener.h"
#include "platform/registry.h"
#include "platform/trusted_path.h"
#include "service/control_signals.h"
#include "service/unit_file.h"
#include "systemd_note.h"
#include "test_service.h"

namespace {

using Ids = std::vector<uint32_t>;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string LinkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Captures what a stream gets while the object lives.
class Captured {
  public:
    Captured() : stream(open_memstream(&buffer, &size)) {}
    ~Captured() {
        if (stream) fclose(stream);
        free(buffer);
    }
    FILE* Stream() const { return stream; }
    std::string Text() {
        fflush(stream);
        return std::string(buffer, size);
    }

  private:
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream;
};

// A temporary folder holding the unit folder, the registry file, the ports folder and the
// program the unit runs (a copy of a small program), named by the environment while the test
// runs. The install's checks take that folder as trusted (the folders above it, /tmp among
// them, are writable by others) and this test's user as root; what lies in it is checked.
class ServiceFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/velt-service-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        units = root + "/units";
        ASSERT_EQ(mkdir(units.c_str(), 0755), 0);
        registry = root + "/registry.reg";
        ports = root + "/ports";
        program = root + "/bin/veltdriver";
        ASSERT_EQ(mkdir((root + "/bin").c_str(), 0755), 0);
        ASSERT_EQ(system(("cp /bin/true '" + program + "'").c_str()), 0);
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        setenv("VELT_UNIT_DIR", units.c_str(), 1);
        setenv("VELT_REGISTRY", registry.c_str(), 1);
        setenv("VELT_PORTS", ports.c_str(), 1);
        reg::SetRegistryPath(registry);
        unsetenv("INVOCATION_ID");
        SetTrustForTests(getuid(), root);
        service.SetProgramPath(program);
        recorder.Attach(service);
    }
    void TearDown() override {
        SetTrustForTests(0, "");
        unsetenv("VELT_UNIT_DIR");
        unsetenv("VELT_REGISTRY");
        unsetenv("VELT_PORTS");
        reg::SetRegistryPath("");
        theLog.SetPath(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Runs a command line through the maintenance commands; the output in *out, the error
    // output in *err when asked for.
    bool Maintenance(std::vector<std::string> args, std::string* out, std::string* err = nullptr) {
        std::vector<char*> argv;
        static char programName[] = "veltdriver";
        argv.push_back(programName);
        for (std::string& a : args) argv.push_back(&a[0]);
        MyCommandLineInfo commandLine;
        commandLine.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        Captured output, errors;
        service.SetOutput(output.Stream());
        service.SetErrorOutput(errors.Stream());
        bool handled = service.RunMaintenance(commandLine);
        service.SetOutput(stdout);
        service.SetErrorOutput(stderr);
        *out = output.Text();
        if (err) *err = errors.Text();
        return handled;
    }

    // A folder in the temporary folder with the mode (set whatever the umask).
    std::string Folder(const std::string& name, mode_t mode) {
        std::string path = root + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
        return path;
    }

    std::vector<std::string> UnitFolderEntries() const {
        std::vector<std::string> names;
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(units.c_str()), closedir);
        if (!d) return names;
        while (dirent* e = readdir(d.get())) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        return names;
    }

    std::string Home() {
        std::string home;
        return reg::GetString(CVeltDriverService::kServiceKey, "home", &home) ? home : "<none>";
    }

    std::string UnitPath() const { return units + "/VELTDriver.service"; }
    std::string LinkPath() const { return units + "/multi-user.target.wants/VELTDriver.service"; }

    std::string root, units, registry, ports, program;
    CVeltDriverService service;
    EventRecorder recorder;
};

TEST_F(ServiceFolders, MaintenanceCommandsInTurn) {
    const std::string version = service.Version();
    const std::string removed =
        "VELTDriver removed. (You must delete the file (" + RunningProgramPath() + ") yourself.)\n";
    const struct {
        std::vector<std::string> args;
        bool handled;
        std::string output;
        Ids events;  // all events so far
        bool installed;
    } steps[] = {
        {{"-v"},
         true,
         "VELTDriver Version " + version + "\nThe service is not installed\n",
         {},
         false},
        {{"-u"}, true, "VELTDriver is not installed\n", {}, false},
        {{"-i"}, true, "VELTDriver installed\n", {100}, true},
        {{"-I"}, true, "VELTDriver is already installed\n", {100}, true},
        {{"-V"},
         true,
         "VELTDriver Version " + version + "\nThe service is currently installed\n",
         {100},
         true},
        {{"-log"}, true, "", {100}, true},
        {{"-LOG", "-i"}, true, "", {100}, true},
        {{"/i"}, false, "", {100}, true},
        {{"-x"}, false, "", {100}, true},
        {{"i"}, false, "", {100}, true},
        {{}, false, "", {100}, true},
        {{"-U"}, true, removed, {100, 101}, false},
        {{"-u"}, true, "VELTDriver is not installed\n", {100, 101}, false},
    };
    for (const auto& step : steps) {
        std::string label;
        for (const std::string& a : step.args) label += a + " ";
        SCOPED_TRACE(label);
        std::string out;
        EXPECT_EQ(Maintenance(step.args, &out), step.handled);
        EXPECT_EQ(out, step.output);
        if (step.handled) {
            EXPECT_EQ(service.MaintenanceStatus(), 0);
        }
        EXPECT_EQ(recorder.Ids(), step.events);
        EXPECT_EQ(IsFile(UnitPath()), step.installed);
        EXPECT_EQ(LinkTarget(LinkPath()), step.installed ? UnitPath() : "");
    }
    for (const RecordedEvent& e : recorder.Events()) {
        EXPECT_EQ(e.type, CNTService::EVENTLOG_INFORMATION_TYPE);
        EXPECT_EQ(e.strings, std::vector<std::string>{"VELTDriver"});
    }
}

TEST_F(ServiceFolders, InstalledUnitRunsTheProgramHardenedWithTheSettingsLocation) {
    std::string spaced = Folder("velt ports", 0755);
    setenv("VELT_PORTS", spaced.c_str(), 1);
    std::string out;
    ASSERT_TRUE(Maintenance({"-i"}, &out));
    EXPECT_EQ(out, "VELTDriver installed\n");
    EXPECT_EQ(service.MaintenanceStatus(), 0);
    std::string unit = ReadFile(UnitPath());
    for (const std::string& line : std::vector<std::string>{
             "Type=notify",
             "ExecStart=\"" + program + "\"",
             "Environment=\"VELT_REGISTRY=" + registry + "\"",
             "Environment=\"VELT_PORTS=" + spaced + "\"",
             "NoNewPrivileges=yes",
             "ProtectSystem=full",
             // The server writes its registry back there (a lock file and a rename).
             "ReadWritePaths=\"-" + root + "\"",
             "ProtectKernelTunables=yes",
             "ProtectControlGroups=yes",
             "RestrictSUIDSGID=yes",
             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
             "Restart=on-failure",
             "UMask=0027",
             "WantedBy=multi-user.target",
         }) {
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
    }
    struct stat st;
    ASSERT_EQ(stat(UnitPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A second install changes nothing.
    ASSERT_TRUE(Maintenance({"-i"}, &out));
    EXPECT_EQ(ReadFile(UnitPath()), unit);

    if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze not present: unit file not verified";
    }
    std::string cmd = "systemd-analyze verify '" + UnitPath() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string report;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) report += line;
    EXPECT_EQ(pclose(p), 0) << report;
    EXPECT_EQ(report.find("VELTDriver.service"), std::string::npos) << report;
}

TEST_F(ServiceFolders, FailuresReportTheSystemErrorAndEndWithAFailure) {
    std::string out;
    // No unit folder: nothing can be written.
    setenv("VELT_UNIT_DIR", (root + "/missing").c_str(), 1);
    EXPECT_TRUE(Maintenance({"-i"}, &out));
    EXPECT_EQ(out, "VELTDriver failed to install. Error 2\n");
    EXPECT_EQ(service.MaintenanceStatus(), 1);
    EXPECT_TRUE(recorder.Ids().empty());

    // The enable link cannot be removed (a folder stands in its place): the unit stays.
    setenv("VELT_UNIT_DIR", units.c_str(), 1);
    ASSERT_TRUE(Maintenance({"-i"}, &out));
    ASSERT_EQ(unlink(LinkPath().c_str()), 0);
    ASSERT_EQ(mkdir(LinkPath().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((LinkPath() + "/x").c_str(), 0755), 0);
    EXPECT_TRUE(Maintenance({"-u"}, &out));
    EXPECT_EQ(out, "Could not remove VELTDriver. Error 21\n");
    EXPECT_EQ(service.MaintenanceStatus(), 1);
    EXPECT_EQ(recorder.Ids(), (Ids{100, 102}));
    EXPECT_EQ(recorder.Events().back().type, CNTService::EVENTLOG_ERROR_TYPE);
    EXPECT_TRUE(IsFile(UnitPath()));
}

// "-i" refuses whatever someone other than root could change, before it writes anything:
// no unit, no enable link, no "home", and a failure for the caller.
TEST_F(ServiceFolders, InstallRefusesWhatOthersThanRootCouldChange) {
    std::string good = Folder("home", 0755);
    std::string open = Folder("open", 0777);
    std::string shared = Folder("shared", 0775);
    std::string below = Folder("open/home", 0755);
    std::string notFolder = root + "/file";
    WriteFile(notFolder, "");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string setting;  // "VELT_REGISTRY=..." or "VELT_PORTS=..." to put in place
        std::string program;  // the program the unit would run; "" keeps the fixture's
        std::string reason;   // what the error output names
        std::vector<std::pair<std::string, std::string>> plugins;  // devices and their libraries
    } cases[] = {
        {"world-writable home",
         {"-i", open},
         "",
         "",
         open + ": writable by users other than root",
         {}},
        {"group-writable home",
         {"-i", shared},
         "",
         "",
         shared + ": writable by users other than root",
         {}},
        {"home below a world-writable folder",
         {"-i", below},
         "",
         "",
         open + ": writable by users other than root",
         {}},
        {"missing home",
         {"-i", root + "/none"},
         "",
         "",
         root + "/none: No such file or directory",
         {}},
        {"home that is a file", {"-i", notFolder}, "", "", notFolder + ": not a folder", {}},
        {"registry in a world-writable folder",
         {"-i", good},
         "VELT_REGISTRY=" + open + "/registry.reg",
         "",
         open + ": writable by users other than root",
         {}},
        {"ports in a world-writable folder",
         {"-i"},
         "VELT_PORTS=" + open + "/ports",
         "",
         open + ": writable by users other than root",
         {}},
        {"program in a world-writable folder",
         {"-i", good},
         "",
         open + "/veltdriver",
         open + ": writable by users other than root",
         {}},
        {"plug-in in a world-writable folder",
         {"-i", good},
         "",
         "",
         "device Open: " + open + "/libplug.so: " + open + ": writable by users other than root",
         {{"Good", good + "/libplug.so"}, {"Open", open + "/libplug.so"}}},
        {"the first of two plug-ins refused, by the order of the devices",
         {"-i", good},
         "",
         "",
         "device Alpha: " + shared + "/libplug.so: " + shared +
             ": writable by users other than root",
         {{"Beta", open + "/libplug.so"}, {"Alpha", shared + "/libplug.so"}}},
        {"plug-in writable by others",
         {"-i", good},
         "",
         "",
         "device Loose: " + good + "/libloose.so: writable by users other than root",
         {{"Loose", good + "/libloose.so"}}},
        {"plug-in by bare name, found in the home folder",
         {"-i", good},
         "",
         "",
         "device Bare: " + good + "/libloose.so: writable by users other than root",
         {{"Bare", "libloose.so"}}},
    };
    for (const std::string& folder : {good, open, shared}) WriteFile(folder + "/libplug.so", "");
    WriteFile(good + "/libloose.so", "");
    ASSERT_EQ(chmod((good + "/libloose.so").c_str(), 0646), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.program.empty()) {
            ASSERT_EQ(system(("cp /bin/true '" + c.program + "'").c_str()), 0);
            service.SetProgramPath(c.program);
        }
        if (!c.setting.empty()) {
            std::string name = c.setting.substr(0, c.setting.find('='));
            setenv(name.c_str(), c.setting.substr(name.size() + 1).c_str(), 1);
        }
        for (const auto& [device, library] : c.plugins) {
            ASSERT_TRUE(reg::SetString(std::string(kProductKey) + "\\" + device, "", library));
        }
        std::string out, err;
        EXPECT_TRUE(Maintenance(c.args, &out, &err));
        EXPECT_EQ(out, "VELTDriver failed to install. Error 1\n");
        EXPECT_EQ(err.rfind("VELTDriver: " + c.reason + ". The service runs as root", 0), 0u)
            << err;
        EXPECT_EQ(service.MaintenanceStatus(), 1);
        EXPECT_EQ(UnitFolderEntries(), std::vector<std::string>{});
        EXPECT_EQ(Home(), "<none>");
        EXPECT_TRUE(recorder.Ids().empty());
        service.SetProgramPath(program);
        setenv("VELT_REGISTRY", registry.c_str(), 1);
        setenv("VELT_PORTS", ports.c_str(), 1);
        for (const auto& plugin : c.plugins)
            reg::DeleteKey(std::string(kProductKey) + "\\" + plugin.first);
    }

    // The owner must be root (here: this test's user).
    SetTrustForTests(getuid() + 1, root);
    std::string out, err;
    EXPECT_TRUE(Maintenance({"-i", good}, &out, &err));
    EXPECT_EQ(out, "VELTDriver failed to install. Error 1\n");
    EXPECT_NE(err.find(": owned by uid " + std::to_string(getuid()) + ", not by root"),
              std::string::npos)
        << err;
    EXPECT_EQ(UnitFolderEntries(), std::vector<std::string>{});

    // Root's own folder is taken, with a plug-in in it.
    SetTrustForTests(getuid(), root);
    ASSERT_TRUE(reg::SetString(std::string(kProductKey) + "\\Good", "", good + "/libplug.so"));
    EXPECT_TRUE(Maintenance({"-i", good}, &out, &err));
    EXPECT_EQ(out, "VELTDriver installed\n");
    EXPECT_EQ(err, SystemdNote());
    EXPECT_EQ(service.MaintenanceStatus(), 0);
    EXPECT_TRUE(IsFile(UnitPath()));
    EXPECT_EQ(Home(), good);
}

// "home" is stored only by the command that installs the service.
TEST_F(ServiceFolders, InstallWithAFolderStoresHomeOnceInstalled) {
    std::string home = Folder("home", 0755);
    std::string other = Folder("other", 0755);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    const struct {
        std::vector<std::string> args;
        bool handled;
        std::string output;
        std::string home;  // after the command
    } steps[] = {
        {{"/i", home}, false, "", "<none>"},
        {{"-v", home},
         true,
         "VELTDriver Version " + std::string(service.Version()) +
             "\nThe service is not installed\n",
         "<none>"},
        {{"-i", "home"}, true, "VELTDriver installed\n", home},  // taken from the current folder
        {{"-I", other}, true, "VELTDriver is already installed\n", home},
        {{"-u"}, true, "", home},
        {{"-i", other, "/third"}, true, "VELTDriver installed\n", home},  // not one folder
    };
    for (const auto& step : steps) {
        std::string label;
        for (const std::string& a : step.args) label += a + " ";
        SCOPED_TRACE(label);
        std::string out;
        EXPECT_EQ(Maintenance(step.args, &out), step.handled);
        if (step.args[0] != "-u") {
            EXPECT_EQ(out, step.output);
        }
        if (step.handled) {
            EXPECT_EQ(service.MaintenanceStatus(), 0);
        }
        EXPECT_EQ(Home(), step.home);
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(ServiceFolders, ReadHomeDropsTrailingBackslashes) {
    const struct {
        const char* value;  // nullptr: no value
        bool read;
        const char* home;
    } cases[] = {
        {"/srv/velt", true, "/srv/velt"}, {"/srv/velt\\\\", true, "/srv/velt"},
        {"C:\\velt\\", true, "C:\\velt"}, {"\\\\\\", true, ""},
        {nullptr, false, "/previous"},    {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        CVeltDriverService fresh;
        if (c.value != nullptr) {
            ASSERT_TRUE(reg::SetString(CVeltDriverService::kServiceKey, "home", c.value));
        } else {
            reg::DeleteValue(CVeltDriverService::kServiceKey, "home");
            // A home read before stays when no value can be read.
            ASSERT_TRUE(reg::SetString(CVeltDriverService::kServiceKey, "home", "/previous"));
            ASSERT_TRUE(fresh.ReadHome());
            ASSERT_TRUE(reg::DeleteValue(CVeltDriverService::kServiceKey, "home"));
        }
        EXPECT_EQ(fresh.ReadHome(), c.read);
        EXPECT_STREQ(fresh.Home(), c.home);
    }
    // Longer than the folder field takes.
    CVeltDriverService fresh;
    ASSERT_TRUE(reg::SetString(CVeltDriverService::kServiceKey, "home", std::string(300, 'a')));
    EXPECT_FALSE(fresh.ReadHome());
    EXPECT_STREQ(fresh.Home(), "");
}

// A server stand-in behind the hooks: it runs until stopped and then returns its status.
class FakeServer {
  public:
    explicit FakeServer(int status) : status_(status) {}
    CVeltDriverService::Hooks Hooks() {
        CVeltDriverService::Hooks h;
        h.serverRunning = [this] {
            std::lock_guard<std::mutex> lock(m_);
            return running_;
        };
        h.runServer = [this] {
            std::unique_lock<std::mutex> lock(m_);
            ++runs_;
            running_ = true;
            cv_.wait(lock, [this] { return stops_ > 0; });
            running_ = false;
            return status_;
        };
        h.stop = [this] {
            std::lock_guard<std::mutex> lock(m_);
            ++stops_;
            cv_.notify_all();
        };
        return h;
    }
    void SetRunning(bool running) {
        std::lock_guard<std::mutex> lock(m_);
        running_ = running;
    }
    int Runs() {
        std::lock_guard<std::mutex> lock(m_);
        return runs_;
    }
    int Stops() {
        std::lock_guard<std::mutex> lock(m_);
        return stops_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool running_ = false;
    int runs_ = 0;
    int stops_ = 0;
    int status_;
};

TEST_F(ServiceFolders, RunsTheServerUntilStoppedOrShutDown) {
    BlockControlSignals();
    const struct {
        int signo;
        int serverStatus;
        bool stopping;  // STOPPING=1 reported
        Ids events;
        int exitStatus;
    } cases[] = {
        {SIGTERM, 0, true, {105, 108}, 0},
        {SIGPWR, 0, false, {105}, 0},
        {SIGTERM, 2, true, {105, 108}, 1},  // the server could not do its work
    };
    std::string log = root + "/trace.log";
    theLog.SetPath(log.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signo) + " " + std::to_string(c.serverStatus));
        NotifyListener notify;
        CVeltDriverService svc;
        EventRecorder events;
        events.Attach(svc);
        FakeServer server(c.serverStatus);
        svc.SetHooks(server.Hooks());
        DispatcherRun run(svc);
        ASSERT_TRUE(notify.WaitForLine("READY=1"));
        kill(getpid(), c.signo);
        if (c.stopping) {
            EXPECT_TRUE(notify.WaitForLine("STOPPING=1"));
        }
        bool started = false;
        ASSERT_TRUE(run.Finished(5000, &started));
        EXPECT_TRUE(started);
        EXPECT_TRUE(notify.WaitForLine(c.exitStatus == 0 ? "STATUS=Stopped"
                                                         : "STATUS=Stopped after a failure"));
        EXPECT_EQ(server.Runs(), 1);
        EXPECT_EQ(server.Stops(), 1);
        EXPECT_EQ(events.Ids(), c.events);
        EXPECT_EQ(svc.ExitStatus(), c.exitStatus);
    }
    std::string trace = ReadFile(log);
    for (const char* line :
         {"]>OnInit\r\n", "]>CVeltDriverService::Run\r\n", "]>OnStop\r\n", "]>OnShutdown\r\n"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line << " in\n" << trace;
    }
}

TEST_F(ServiceFolders, DoesNotStartWhileTheServerRuns) {
    NotifyListener notify;
    FakeServer server(0);
    server.SetRunning(true);
    service.SetHooks(server.Hooks());
    DispatcherRun run(service);
    bool started = false;
    ASSERT_TRUE(run.Finished(5000, &started));
    EXPECT_EQ(server.Runs(), 0);
    EXPECT_EQ(recorder.Ids(), Ids{104});
    EXPECT_NE(service.ExitStatus(), 0);
}

}  // namespace
