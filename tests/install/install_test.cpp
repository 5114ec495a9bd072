// `cmake --install` into a prefix of its own: what it installs (the server, the plug-ins and
// libKOVRCOMM.so, nothing that plays a device or tests), their run paths, and the installed
// server at work: "-v", plug-ins loaded by full path, a maker's library found in the plug-in
// folder and never in the build tree, and "-i" writing its hardened unit.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_socket.h"
#include "foreign_file.h"
#include "host/loader.h"
#include "installation.h"
#include "module_files.h"
#include "platform/registry.h"
#include "platform/trusted_path.h"
#include "root_only_folder.h"
#include "server_fixture.h"
#include "systemd_note.h"

namespace {

using install_support::Installation;
using install_support::ReadFile;
using install_support::RunProgram;
using module_files::BaseName;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

const std::string kBuildDir = VELT_BUILD_DIR;
// What the service's unit takes from its bounding set.
const std::string kDeniedCapabilities =
    "CAP_SYS_ADMIN CAP_SYS_PTRACE CAP_SYS_MODULE CAP_SYS_BOOT CAP_SYS_TIME CAP_NET_ADMIN "
    "CAP_MKNOD CAP_SYS_RAWIO CAP_SETUID CAP_SETGID CAP_SETPCAP CAP_SYS_CHROOT "
    "CAP_LINUX_IMMUTABLE CAP_BPF CAP_PERFMON CAP_AUDIT_CONTROL CAP_AUDIT_WRITE CAP_AUDIT_READ "
    "CAP_MAC_ADMIN CAP_MAC_OVERRIDE CAP_SYSLOG CAP_WAKE_ALARM CAP_BLOCK_SUSPEND CAP_SYS_PACCT "
    "CAP_SYS_TTY_CONFIG CAP_LEASE CAP_IPC_OWNER CAP_NET_RAW CAP_SETFCAP";
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VELTDriver";

// systemd's analyzer, "" when it is not installed.
std::string SystemdAnalyze() {
    for (const char* path : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

// The overall exposure that "systemd-analyze security" reports, -1 when it reports none.
double ExposureLevel(const std::string& report) {
    const std::string mark = "Overall exposure level for ";
    size_t at = report.find(mark);
    if (at == std::string::npos) return -1;
    at = report.find(": ", at);
    if (at == std::string::npos) return -1;
    char* end = nullptr;
    const char* number = report.c_str() + at + 2;
    double value = strtod(number, &end);
    return end == number ? -1 : value;
}

// Every file below the folder, by its path relative to it.
void FilesBelow(const std::string& root, const std::string& relative, std::set<std::string>* out) {
    std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            FilesBelow(root, rel, out);
        } else {
            out->insert(rel);
        }
    }
    closedir(d);
}

// Why the service refuses a module, after the file's name.
const char kServiceWhy[] =
    ". The service runs as root: a module it loads, and every folder above it, must be owned by "
    "root and writable by root alone.";

const uid_t kNobody = 65534;

bool MakeFolder(const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
}

// A copy of the file, owned by the user, with the mode.
bool CopyAs(const std::string& from, const std::string& to, uid_t owner, mode_t mode) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    return !error && chown(to.c_str(), owner, owner) == 0 && chmod(to.c_str(), mode) == 0;
}

// The devices a Disco lists, once the server answers it.
std::set<std::string> ListedDevices(int port) {
    TestClient client(port);
    std::set<std::string> names;
    for (const auto& device : velt_e2e::DeviceIds(client.Ask("<Disco/>", 10000).value_or(""))) {
        names.insert(device.first);
    }
    return names;
}

// The lines of the text that contain the piece.
int CountLines(const std::string& text, const std::string& piece) {
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// The build installed in a folder root's alone, nothing in it writable by others than root:
// what the service may load.
class RootInstallation {
  public:
    RootInstallation() : where({VELT_TEST_DIR}) {}
    // Why no such installation can be made here, "" where it can.
    std::string Unavailable() const {
        return where.Path().empty() ? "no folder root's alone: " + where.Why() : "";
    }
    bool Install(std::string* output) {
        installation = std::make_unique<Installation>(where.Path());
        return installation->Install(output) &&
               system(("chmod -R go-w '" + installation->prefix + "'").c_str()) == 0;
    }
    const Installation& Installed() const { return *installation; }

  private:
    velt_e2e::RootOnlyFolder where;
    std::unique_ptr<Installation> installation;
};

// The files the process has mapped that end in ".so".
std::set<std::string> MappedLibraries(pid_t pid) {
    std::set<std::string> paths;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) paths.insert(path);
    }
    return paths;
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        modules = module_files::ListedModules(VELT_MODULE_LIST);
        ASSERT_FALSE(modules.empty());
    }
    std::vector<module_files::Module> modules;
};

TEST_F(InstallTest, PutsTheServerItsPluginsAndTheLinkLibraryAloneWithRelativeRunPaths) {
    Installation installation("/tmp");
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;

    std::set<std::string> expected;
    for (const auto& m : modules) {
        if (m.kind == "shipped") expected.insert(m.destination + "/" + BaseName(m.path));
    }
    EXPECT_EQ(expected.count(std::string(VELT_INSTALL_BINDIR) + "/veltdriver"), 1u);
    EXPECT_EQ(expected.count(std::string(VELT_INSTALL_PLUGINDIR) + "/libKOVRCOMM.so"), 1u);
    EXPECT_EQ(expected.count(std::string(VELT_INSTALL_PLUGINDIR) + "/libdactyl.so"), 1u);
    // Nothing else: no stand-in, simulator, test plug-in or test program.
    std::set<std::string> installed;
    FilesBelow(installation.prefix, "", &installed);
    EXPECT_EQ(installed, expected);

    for (const std::string& file : installed) {
        SCOPED_TRACE(file);
        std::vector<std::string> entries;
        std::string error;
        ASSERT_TRUE(
            module_files::RunPathEntries(installation.prefix + "/" + file, &entries, &error))
            << error;
        std::vector<std::string> want;
        if (BaseName(file) == "libdactyl.so") want = {"$ORIGIN"};  // libKOVRCOMM.so beside it
        EXPECT_EQ(entries, want);
    }
}

TEST_F(InstallTest, InstalledServerLoadsInstalledPluginsAndTheMakersLibraryBesideThem) {
    Installation installation("/tmp");
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;

    ServerFixture server;
    std::string version;
    EXPECT_EQ(RunProgram({installation.Program(), "-v"},
                         {{"VELT_REGISTRY", server.RegistryFile()},
                          {"VELT_UNIT_DIR", server.Dir() + "/units"},
                          {"INVOCATION_ID", ""}},
                         server.Dir(), &version),
              0);
    EXPECT_EQ(version, "VELTDriver Version 1.2.0.0\nThe service is not installed\n");

    const std::string plugins = installation.PluginFolder();
    std::string documents = server.Dir() + "/documents";
    ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
    server.AddDevice("Docs", plugins + "/libfolium.so", {{"path", documents}});
    // The controller is never reached: only the loading matters here.
    server.AddDevice("Finger", plugins + "/libdactyl.so",
                     {{"Servidor", std::string("127.0.0.1")}, {"Puerto", std::string("9")}});
    server.SetProgram(installation.Program());

    // Starts the server, checks which devices Disco lists (the document folder always, the
    // sensor when fingerOn) and that nothing was loaded from the build, then stops it.
    // Returns the libraries the server had mapped.
    auto run = [&](bool fingerOn) {
        std::set<std::string> mapped;
        EXPECT_TRUE(server.Start()) << server.Failure();
        if (!server.Running()) return mapped;
        TestClient client(server.Port());
        // The devices load while the server already answers: the refused sensor is told in
        // the log, the loaded one is listed once it is ready.
        if (!fingerOn) {
            EXPECT_TRUE(server.WaitForLog("Dactyl::Finger: sensor library not loaded", 30000))
                << server.Log();
        }
        std::optional<std::string> disco;
        const auto start = std::chrono::steady_clock::now();
        do {
            disco = client.Ask("<Disco/>", 10000);
        } while (fingerOn && velt_e2e::DeviceIds(disco.value_or("")).count("Finger") == 0 &&
                 velt_e2e::MillisSince(start) < 30000 &&
                 (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
        EXPECT_TRUE(disco.has_value());
        auto devices = velt_e2e::DeviceIds(disco.value_or(""));
        EXPECT_EQ(devices.count("Docs"), 1u) << disco.value_or("");
        EXPECT_EQ(devices.count("Finger"), fingerOn ? 1u : 0u) << disco.value_or("") << "\n"
                                                               << server.Log();
        mapped = MappedLibraries(server.Pid());
        for (const std::string& path : mapped) {
            EXPECT_NE(path.rfind(kBuildDir + "/", 0), 0u) << path << " loaded from the build";
        }
        client.Close();
        EXPECT_EQ(server.Stop(), 0) << server.Stderr();
        return mapped;
    };

    // The sensor maker's library is neither installed nor looked for in the build tree,
    // where the stand-in lies: the sensor's device is refused.
    std::set<std::string> mapped = run(false);
    EXPECT_EQ(mapped.count(plugins + "/libfolium.so"), 1u);

    // Put into the plug-in folder, the maker's library is found there.
    std::string copy =
        "cp '" + std::string(VELT_LIBRARY_DIR) + "/libLumiAPI.so' '" + plugins + "/'";
    ASSERT_EQ(system(copy.c_str()), 0);
    mapped = run(true);
    for (const char* name : {"libfolium.so", "libdactyl.so", "libKOVRCOMM.so", "libLumiAPI.so"}) {
        EXPECT_EQ(mapped.count(plugins + "/" + name), 1u) << name;
    }
}

// The service runs as root: a trace log, an encoder's log or a debug output file that
// belongs to another user is left as it is (that user could read the lines, or have put the
// file there to collect them), and each is reported once however often it is tried again.
TEST_F(InstallTest, InstalledServerLeavesLogFilesOfOtherUsersAlone) {
    Installation installation("/tmp");
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;
    const std::string plugins = installation.PluginFolder();
    // The encoder's stand-in library beside the plug-in, as a maker's library is installed.
    ASSERT_EQ(system(("cp '" + std::string(VELT_LIBRARY_DIR) + "/libhidlibx.so' '" + plugins + "/'")
                         .c_str()),
              0);

    ServerFixture server;
    std::string why;
    if (!MakeForeignFile(server.Dir() + "/probe", "", &why)) GTEST_SKIP() << why;
    const std::string theirs = "theirs\n";
    const std::string traceLog = server.Dir() + "/their-trace.log";
    const std::string encoderLog = server.Dir() + "/their-encoder.log";
    const std::string debugOutput = server.Dir() + "/their-debug.txt";
    for (const std::string& path : {traceLog, encoderLog, debugOutput}) {
        ASSERT_TRUE(MakeForeignFile(path, theirs, &why)) << why;
    }
    const std::string cards = server.Dir() + "/cards";
    ASSERT_EQ(mkdir(cards.c_str(), 0700), 0);
    const std::string simSocket = server.Dir() + "/hidlibx.sock";
    server.SetProgram(installation.Program());
    server.SetEnv("VELT_SIM_HIDLIBX", simSocket);
    server.SetEnv("VELT_TIME_SCALE", "0.01");
    server.SetEnv("VELT_DEBUG_OUTPUT", debugOutput);
    server.AddDevice("Cards", plugins + "/libcalamo.so", {{"ID", 100}, {"path", cards + "/"}});
    server.AddDevice("Encoder", plugins + "/libencodix.so",
                     {{"ID", 101}, {"Puerto", 2}, {"logfile", encoderLog}});
    const std::string encoderTold =
        "Encodix Encoder: log file " + encoderLog + " not written: is owned by another user";
    const std::string debugTold =
        "debug output " + debugOutput + " not written: is owned by another user\n";
    const std::string traceTold =
        "Trace log " + traceLog + " not written: is owned by another user; its lines are lost\n";

    // The server's own trace log first: the encoder's and the card writer's texts are
    // written, the debug output refused.
    ASSERT_TRUE(server.Start()) << server.Failure();
    {
        TestClient client(server.Port());
        // The encoder is tried again and again until one is plugged in; the log is tried
        // at each attempt.
        EXPECT_TRUE(server.WaitForLog(encoderTold, 20000)) << server.Log();
        ASSERT_TRUE(velt_sim::ControlClient().Connect(simSocket, std::chrono::seconds(20)));
        std::string answer;
        ASSERT_TRUE(velt_sim::SendControlLine(simSocket, "plug 2", answer));
        EXPECT_EQ(answer, "OK");
        // Connected, the encoder is listed.
        std::string disco;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            disco = client.Ask("<Disco/>", 10000).value_or("");
        } while (velt_e2e::DeviceIds(disco).count("Encoder") == 0 &&
                 std::chrono::steady_clock::now() < until &&
                 (std::this_thread::sleep_for(std::chrono::milliseconds(5)), true));
        EXPECT_EQ(velt_e2e::DeviceIds(disco).count("Encoder"), 1u) << disco;
        EXPECT_EQ(client.Ask("<Request DeviceId='100'/>", 10000).value_or("<no reply>"),
                  "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0' />");
        for (int i = 0; i < 2; ++i) {
            auto reply =
                client.Ask("<Invoke DeviceId='100' Action='WriteCard' Tarjeta='7'/>", 10000);
            EXPECT_TRUE(reply.has_value());
        }
        client.Close();
        EXPECT_EQ(server.Stop(), 0) << server.Stderr();
    }
    EXPECT_EQ(server.CountInLog(encoderTold), 1) << server.Log();
    EXPECT_EQ(CountLines(server.Stderr(), debugTold), 1) << server.Stderr();

    // Then the trace log itself.
    server.SetRoot("logFile", traceLog);
    ASSERT_TRUE(server.Start()) << server.Failure();
    {
        TestClient client(server.Port());
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(client.Ask("<Status DeviceId='100'/>", 10000).has_value());
        client.Close();
        EXPECT_EQ(server.Stop(), 0) << server.Stderr();
    }
    EXPECT_EQ(CountLines(server.Stderr(), traceTold), 1) << server.Stderr();

    for (const std::string& path : {traceLog, encoderLog, debugOutput}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadFile(path), theirs);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NobodyUid());
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// The installed program installs its unit when everything it names belongs to root alone:
// an installation inside the build folder when it is root's alone, else in a folder of the
// system's that is; as another user than root there is nothing to take.
TEST_F(InstallTest, InstalledProgramInstallsItsHardenedUnitInRootsOwnFolders) {
    RootInstallation root;
    if (!root.Unavailable().empty()) GTEST_SKIP() << root.Unavailable();
    std::string output;
    ASSERT_TRUE(root.Install(&output)) << output;
    const Installation& installation = root.Installed();
    const std::string prefix = installation.prefix;
    const std::string home = prefix + "/var/lib/veltdriver";
    ASSERT_EQ(system(("mkdir -p '" + home + "'").c_str()), 0);
    ASSERT_EQ(chmod((prefix + "/var").c_str(), 0755), 0);
    ASSERT_EQ(chmod((prefix + "/var/lib").c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    const std::string settings = prefix + "/etc/veltdriver";
    ServerFixture scratch;  // a folder for the unit folder and the outputs
    const std::string units = scratch.Dir() + "/units";
    ASSERT_EQ(mkdir(units.c_str(), 0755), 0);
    const std::map<std::string, std::string> env = {{"VELT_REGISTRY", settings + "/registry.reg"},
                                                    {"VELT_PORTS", settings + "/ports"},
                                                    {"VELT_UNIT_DIR", units},
                                                    {"INVOCATION_ID", ""}};
    const std::string unitFile = units + "/VELTDriver.service";

    std::string out, err;
    EXPECT_EQ(RunProgram({installation.Program(), "-i", home}, env, scratch.Dir(), &out, &err), 0)
        << err;
    EXPECT_EQ(out, "VELTDriver installed\n");
    EXPECT_EQ(err, SystemdNote());
    std::string unit = ReadFile(unitFile);
    for (const std::string& line : std::vector<std::string>{
             "ExecStart=\"" + installation.Program() + "\"",
             "Environment=\"VELT_REGISTRY=" + settings + "/registry.reg\"",
             "Environment=\"VELT_PORTS=" + settings + "/ports\"",
             "NoNewPrivileges=yes",
             "ProtectSystem=full",
             "ReadWritePaths=\"-" + settings + "\"",
             "ProtectKernelTunables=yes",
             "ProtectKernelModules=yes",
             "ProtectKernelLogs=yes",
             "ProtectControlGroups=yes",
             "ProtectHostname=yes",
             "ProtectProc=invisible",
             "PrivateMounts=yes",
             "RestrictNamespaces=yes",
             "RestrictRealtime=yes",
             "RestrictSUIDSGID=yes",
             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
             "LockPersonality=yes",
             "SystemCallArchitectures=native",
             "CapabilityBoundingSet=~" + kDeniedCapabilities,
             "Restart=on-failure",
             "RestartSec=5s",
             "UMask=0027",
         }) {
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
    }
    // What systemd makes of the unit, where its analyzer is installed (it reads the file
    // alone; systemd need not be running).
    const std::string analyze = SystemdAnalyze();
    if (analyze.empty()) {
        std::cout << "systemd-analyze not found: the unit is neither verified nor scored\n";
    } else {
        std::string report, problems;
        EXPECT_EQ(RunProgram({analyze, "verify", unitFile}, {}, scratch.Dir(), &report, &problems),
                  0)
            << report << problems;
        // Clean: nothing said about the unit (the system's own units may draw remarks).
        EXPECT_EQ((report + problems).find("VELTDriver"), std::string::npos) << report << problems;
        EXPECT_EQ(RunProgram({analyze, "security", "--offline=true", unitFile}, {}, scratch.Dir(),
                             &report, &problems),
                  0)
            << report << problems;
        double exposure = ExposureLevel(report);
        EXPECT_GE(exposure, 0.0) << report;
        EXPECT_LE(exposure, 5.0) << report;
    }
    reg::SetRegistryPath(settings + "/registry.reg");
    std::string stored;
    EXPECT_TRUE(reg::GetString(kServiceKey, "home", &stored));
    EXPECT_EQ(stored, home);

    EXPECT_EQ(RunProgram({installation.Program(), "-u"}, env, scratch.Dir(), &out), 0);
    EXPECT_EQ(out, "VELTDriver removed. (You must delete the file (" + installation.Program() +
                       ") yourself.)\n");

    // The same home made writable by everyone is refused, and nothing is written.
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    ASSERT_TRUE(reg::DeleteValue(kServiceKey, "home"));
    EXPECT_EQ(RunProgram({installation.Program(), "-i", home}, env, scratch.Dir(), &out, &err), 1);
    EXPECT_EQ(out, "VELTDriver failed to install. Error 1\n");
    EXPECT_EQ(err.rfind("VELTDriver: " + home + ": writable by users other than root.", 0), 0u)
        << err;
    struct stat st;
    EXPECT_NE(stat(unitFile.c_str(), &st), 0);
    EXPECT_FALSE(reg::GetString(kServiceKey, "home", &stored)) << stored;
    reg::SetRegistryPath("");
}

// Run as root by systemd, the installed server loads a plug-in or a maker's library only when
// root alone can change it and every folder above it; the refused device is not listed, and
// the trace log and the system log say which file and why, once however often it is tried;
// so does a library that a plug-in needs. The debug mode loads them all.
TEST_F(InstallTest, InstalledServiceLoadsOnlyModulesRootAloneCanChange) {
    RootInstallation root;
    if (!root.Unavailable().empty()) GTEST_SKIP() << root.Unavailable();
    std::string output;
    ASSERT_TRUE(root.Install(&output)) << output;
    const Installation& installation = root.Installed();
    const std::string prefix = installation.prefix;
    const std::string plugins = installation.PluginFolder();
    const std::string folium = plugins + "/libfolium.so";

    ServerFixture server;
    // Plug-ins that others than root could change, each a copy of the document folder's.
    const std::string nobody = plugins + "/libfolium-nobody.so";
    ASSERT_TRUE(CopyAs(folium, nobody, kNobody, 0666));
    const std::string open = prefix + "/open";
    ASSERT_TRUE(MakeFolder(open, 0777));
    ASSERT_TRUE(CopyAs(folium, open + "/libfolium.so", 0, 0755));
    const std::string others = prefix + "/others";  // as /tmp: sticky, writable by all
    ASSERT_TRUE(MakeFolder(others, 01777));
    ASSERT_TRUE(MakeFolder(others + "/lib", 0755));
    ASSERT_TRUE(CopyAs(folium, others + "/lib/libfolium.so", 0, 0755));
    // A bare name is found in the server's current folder, the fixture's below /tmp.
    ASSERT_TRUE(CopyAs(folium, server.Dir() + "/libfolium.so", 0, 0755));
    // The sensor maker's library beside Dactyl, owned by nobody and writable by all.
    const std::string lumi = plugins + "/libLumiAPI.so";
    ASSERT_TRUE(CopyAs(std::string(VELT_LIBRARY_DIR) + "/libLumiAPI.so", lumi, kNobody, 0666));
    // Dactyl's copy in a folder of root's, beside its maker's library, root's too, and the
    // link library it needs (found through its run path, its own folder), owned by nobody.
    const std::string linked = prefix + "/linked";
    ASSERT_TRUE(MakeFolder(linked, 0755));
    ASSERT_TRUE(CopyAs(plugins + "/libdactyl.so", linked + "/libdactyl.so", 0, 0755));
    ASSERT_TRUE(CopyAs(std::string(VELT_LIBRARY_DIR) + "/libLumiAPI.so", linked + "/libLumiAPI.so",
                       0, 0644));
    ASSERT_TRUE(CopyAs(plugins + "/libKOVRCOMM.so", linked + "/libKOVRCOMM.so", kNobody, 0666));

    const struct {
        std::string device;
        std::string library;
        std::string refusal;  // the trace log's line, "" when the service loads it
    } cases[] = {
        {"Docs", folium, ""},
        {"Nobody", nobody,
         "Device Nobody not loaded: " + nobody + ": owned by uid 65534, not by root"},
        {"OpenFolder", open + "/libfolium.so",
         "Device OpenFolder not loaded: " + open + "/libfolium.so: " + open +
             ": writable by users other than root"},
        {"BelowOthers", others + "/lib/libfolium.so",
         "Device BelowOthers not loaded: " + others + "/lib/libfolium.so: " + others +
             ": writable by users other than root"},
        {"Bare", "libfolium.so",
         "Device Bare not loaded: " + server.Dir() +
             "/libfolium.so: /tmp: writable by users other than root"},
        {"Finger", plugins + "/libdactyl.so",
         "Module not loaded: " + lumi + ": owned by uid 65534, not by root"},
        {"Linked", linked + "/libdactyl.so",
         "Device Linked not loaded: " + linked +
             "/libKOVRCOMM.so: owned by uid 65534, not by root"},
    };
    for (const auto& c : cases) {
        std::string documents = server.Dir() + "/documents-" + c.device;
        ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
        // The controller is never reached: only the loading matters here.
        server.AddDevice(c.device, c.library,
                         {{"path", documents}, {"Servidor", "127.0.0.1"}, {"Puerto", "9"}});
    }
    server.SetProgram(installation.Program());
    const std::string systemLog = server.Dir() + "/syslog.txt";
    server.SetEnv("VELT_SYSLOG_FILE", systemLog);
    server.SetEnv("LD_PRELOAD", SYSLOG_CAPTURE);
    // The sanitizer runtime of a sanitized build would otherwise insist on coming first.
    const char* asan = getenv("ASAN_OPTIONS");
    server.SetEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                      "verify_asan_link_order=0");

    // As the service: only the plug-in root alone can change is listed.
    ASSERT_TRUE(server.StartService(velt_e2e::FreePort())) << server.Failure();
    EXPECT_EQ(ListedDevices(server.Port()), std::set<std::string>{"Docs"}) << server.Log();
    EXPECT_TRUE(server.WaitForLog("Dactyl::Finger: sensor library not loaded: " + lumi +
                                      ": owned by uid 65534, not by root\r\n",
                                  10000))
        << server.Log();
    // A device added later makes the server look at every device again (in name order, so
    // the last one tells that the pass is over): the refused are tried again, not reported
    // again.
    std::string later = server.Dir() + "/documents-Zlater";
    ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
    server.AddDevice("Zlater", folium, {{"path", later}});
    auto start = std::chrono::steady_clock::now();
    while (!ListedDevices(server.Port()).count("Zlater") && velt_e2e::MillisSince(start) < 20000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ListedDevices(server.Port()), (std::set<std::string>{"Docs", "Zlater"}));
    EXPECT_EQ(server.CountInLog("Dactyl::Finger: sensor library not loaded"), 2) << server.Log();
    std::string log = server.Log();
    std::string caught = ReadFile(systemLog);
    for (const auto& c : cases) {
        if (c.refusal.empty()) continue;
        SCOPED_TRACE(c.device);
        EXPECT_EQ(CountLines(log, ">" + c.refusal + kServiceWhy + "\r\n"), 1) << log;
        // LOG_DAEMON | LOG_ERR = 24 + 3.
        EXPECT_EQ(CountLines(caught, "27\t" + c.refusal + kServiceWhy + "\n"), 1) << caught;
    }
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();

    // The debug mode loads every one of them.
    ASSERT_TRUE(server.Start()) << server.Failure();
    std::set<std::string> all{"Zlater"};
    for (const auto& c : cases) all.insert(c.device);
    EXPECT_EQ(ListedDevices(server.Port()), all) << server.Log();
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();

    // The maker's library made root's alone: the service loads the sensor's device too.
    ASSERT_EQ(chown(lumi.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(lumi.c_str(), 0644), 0);
    ASSERT_TRUE(server.StartService(velt_e2e::FreePort())) << server.Failure();
    EXPECT_EQ(ListedDevices(server.Port()), (std::set<std::string>{"Docs", "Finger", "Zlater"}))
        << server.Log();
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

// "-i" refuses a registry that names a plug-in others than root could change, naming the
// first such device; it writes nothing then. Once every plug-in is root's alone it installs,
// and where systemd is not running it says so on its error output.
TEST_F(InstallTest, InstalledProgramRefusesARegistryNamingPluginsOthersCouldChange) {
    RootInstallation root;
    if (!root.Unavailable().empty()) GTEST_SKIP() << root.Unavailable();
    std::string output;
    ASSERT_TRUE(root.Install(&output)) << output;
    const Installation& installation = root.Installed();
    const std::string prefix = installation.prefix;
    const std::string plugins = installation.PluginFolder();
    const std::string folium = plugins + "/libfolium.so";
    const std::string home = prefix + "/home";
    ASSERT_TRUE(MakeFolder(home, 0755));
    const std::string settings = prefix + "/settings";
    ASSERT_TRUE(MakeFolder(settings, 0700));
    const std::string registry = settings + "/registry.reg";

    const std::string nobody = plugins + "/libfolium-nobody.so";
    ASSERT_TRUE(CopyAs(folium, nobody, kNobody, 0666));
    const std::string open = prefix + "/open";
    ASSERT_TRUE(MakeFolder(open, 0777));
    ASSERT_TRUE(CopyAs(folium, open + "/libfolium.so", 0, 0755));
    const std::string others = prefix + "/others";
    ASSERT_TRUE(MakeFolder(others, 01777));
    ASSERT_TRUE(MakeFolder(others + "/lib", 0755));
    ASSERT_TRUE(CopyAs(folium, others + "/lib/libfolium.so", 0, 0755));
    const std::string loose = home + "/libloose.so";  // a bare name is found in the home folder
    ASSERT_TRUE(CopyAs(folium, loose, 0, 0646));

    ServerFixture scratch;  // a folder for the unit folder and the outputs
    const std::string units = scratch.Dir() + "/units";
    ASSERT_EQ(mkdir(units.c_str(), 0755), 0);
    const std::map<std::string, std::string> env = {{"VELT_REGISTRY", registry},
                                                    {"VELT_PORTS", settings + "/ports"},
                                                    {"VELT_UNIT_DIR", units},
                                                    {"INVOCATION_ID", ""}};
    reg::SetRegistryPath(registry);
    auto device = [](const std::string& name) { return std::string(kProductKey) + "\\" + name; };
    ASSERT_TRUE(reg::SetString(device("Docs"), "", folium));

    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> devices;  // added beside Docs
        std::string refusal;                                       // after "VELTDriver: "
    } cases[] = {
        {"plug-in owned by nobody, writable by all",
         {{"Nobody", nobody}},
         "device Nobody: " + nobody + ": owned by uid 65534, not by root"},
        {"plug-in folder writable by all",
         {{"Open", open + "/libfolium.so"}},
         "device Open: " + open + "/libfolium.so: " + open + ": writable by users other than root"},
        {"plug-in below a folder writable by others",
         {{"Others", others + "/lib/libfolium.so"}},
         "device Others: " + others + "/lib/libfolium.so: " + others +
             ": writable by users other than root"},
        {"bare name found in the home folder",
         {{"Loose", "libloose.so"}},
         "device Loose: " + loose + ": writable by users other than root"},
        {"the first of two, in the order of the devices",
         {{"Zeta", nobody}, {"Alpha", open + "/libfolium.so"}},
         "device Alpha: " + open + "/libfolium.so: " + open +
             ": writable by users other than root"},
    };
    const std::string why =
        ". The service runs as root: the plug-ins its registry names, and every folder above "
        "them, must be owned by root and writable by root alone.\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, library] : c.devices) {
            ASSERT_TRUE(reg::SetString(device(name), "", library));
        }
        std::string out, err;
        EXPECT_EQ(RunProgram({installation.Program(), "-i", home}, env, scratch.Dir(), &out, &err),
                  1);
        EXPECT_EQ(out, "VELTDriver failed to install. Error 1\n");
        EXPECT_EQ(err, "VELTDriver: " + c.refusal + why);
        EXPECT_EQ(std::filesystem::exists(units + "/VELTDriver.service"), false);
        std::string stored;
        EXPECT_FALSE(reg::GetString(kServiceKey, "home", &stored)) << stored;
        for (const auto& entry : c.devices) ASSERT_TRUE(reg::DeleteKey(device(entry.first)));
    }

    std::string out, err;
    EXPECT_EQ(RunProgram({installation.Program(), "-i", home}, env, scratch.Dir(), &out, &err), 0);
    EXPECT_EQ(out, "VELTDriver installed\n");
    EXPECT_EQ(err, SystemdNote());
    EXPECT_TRUE(std::filesystem::exists(units + "/VELTDriver.service"));
    EXPECT_TRUE(std::filesystem::is_symlink(units + "/multi-user.target.wants/VELTDriver.service"));
    reg::SetRegistryPath("");
}

}  // namespace
