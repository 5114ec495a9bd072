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
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/loader.h"
#include "module_files.h"
#include "platform/registry.h"
#include "platform/trusted_path.h"
#include "root_only_folder.h"
#include "server_fixture.h"

extern char** environ;

namespace {

using module_files::BaseName;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

const std::string kBuildDir = VELT_BUILD_DIR;
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VELTDriver";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program to its end (at most timeoutMs) with the environment changes; its standard
// output and error in *out and *err. The exit status, or -1 when it did not end in time.
int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& scratch, std::string* out, std::string* err = nullptr,
               int timeoutMs = 120000) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<std::string> argText = args;
    std::vector<char*> argv, envp;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string outFile = scratch + "/run-out.txt", errFile = scratch + "/run-err.txt";
    int outFd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(outFd);
    close(errFd);
    int status = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    *out = ReadFile(outFile);
    if (err) *err = ReadFile(errFile);
    return status;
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

// What "-i" adds on its error output where systemd is not running.
std::string SystemdNote() {
    struct stat st;
    if (stat("/run/systemd/system", &st) == 0) return "";
    return "VELTDriver: systemd is not running here (/run/systemd/system is missing), so it has "
           "not read the unit. Once systemd runs, run \"systemctl daemon-reload\"; the unit is "
           "already enabled for boot.\n";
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

// An installation into a new folder below the given one, removed at the end.
class Installation {
  public:
    explicit Installation(const std::string& below) {
        std::string pattern = below + "/velt-install-XXXXXX";
        if (mkdtemp(pattern.data())) prefix = pattern;
        char logs[] = "/tmp/velt-install-log-XXXXXX";
        if (mkdtemp(logs)) scratch = logs;
    }
    ~Installation() {
        std::error_code ignored;
        if (!prefix.empty()) std::filesystem::remove_all(prefix, ignored);
        if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
    }
    // cmake --install of the build into the prefix; its output in *output.
    bool Install(std::string* output) {
        if (prefix.empty() || scratch.empty()) {
            *output = "no folder for the installation";
            return false;
        }
        return RunProgram({VELT_CMAKE, "--install", kBuildDir, "--prefix", prefix}, {}, scratch,
                          output, output) == 0;
    }
    std::string Program() const { return prefix + "/" + VELT_INSTALL_BINDIR + "/veltdriver"; }
    std::string PluginFolder() const { return prefix + "/" + VELT_INSTALL_PLUGINDIR; }

    std::string prefix;
    std::string scratch;  // the outputs of the install
};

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
        auto disco = client.Ask("<Disco/>", 10000);
        EXPECT_TRUE(disco.has_value());
        auto devices = velt_e2e::DeviceIds(disco.value_or(""));
        EXPECT_EQ(devices.count("Docs"), 1u) << disco.value_or("");
        EXPECT_EQ(devices.count("Finger"), fingerOn ? 1u : 0u) << disco.value_or("") << "\n"
                                                               << server.Log();
        if (!fingerOn) {
            EXPECT_TRUE(server.WaitForLog("Dactyl::Finger: sensor library not loaded", 10000))
                << server.Log();
        }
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

// The installed program installs its unit when everything it names belongs to root alone:
// an installation inside the build folder when it is root's alone, else in a folder of the
// system's that is; as another user than root there is nothing to take.
TEST_F(InstallTest, InstalledProgramInstallsItsHardenedUnitInRootsOwnFolders) {
    velt_e2e::RootOnlyFolder where({VELT_TEST_DIR});
    if (where.Path().empty()) GTEST_SKIP() << "no folder root's alone: " << where.Why();
    Installation installation(where.Path());
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;
    ASSERT_EQ(system(("chmod -R go-w '" + installation.prefix + "'").c_str()), 0);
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
             "ProtectControlGroups=yes",
             "RestrictSUIDSGID=yes",
             "UMask=0027",
         }) {
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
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
// the trace log and the system log say which file and why, once however often it is tried.
// The debug mode loads them all.
TEST_F(InstallTest, InstalledServiceLoadsOnlyModulesRootAloneCanChange) {
    velt_e2e::RootOnlyFolder where({VELT_TEST_DIR});
    if (where.Path().empty()) GTEST_SKIP() << "no folder root's alone: " << where.Why();
    Installation installation(where.Path());
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;
    const std::string prefix = installation.prefix;
    ASSERT_EQ(system(("chmod -R go-w '" + prefix + "'").c_str()), 0);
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
    velt_e2e::RootOnlyFolder where({VELT_TEST_DIR});
    if (where.Path().empty()) GTEST_SKIP() << "no folder root's alone: " << where.Why();
    Installation installation(where.Path());
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;
    const std::string prefix = installation.prefix;
    ASSERT_EQ(system(("chmod -R go-w '" + prefix + "'").c_str()), 0);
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
