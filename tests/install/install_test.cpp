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

#include "module_files.h"
#include "platform/registry.h"
#include "server_fixture.h"
#include "service/install_check.h"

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
// an installation inside the build folder, when the build folder and every folder above it
// are root's alone (as where the tests run as root); otherwise there is nothing to take.
TEST_F(InstallTest, InstalledProgramInstallsItsHardenedUnitInRootsOwnFolders) {
    SetTrustForTests(0, "");
    std::string where = UntrustedReason(VELT_TEST_DIR, TrustedKind::Folder);
    if (!where.empty()) GTEST_SKIP() << "the build folder is not root's alone: " << where;
    Installation installation(VELT_TEST_DIR);
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;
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
    EXPECT_EQ(err, "");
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

}  // namespace
