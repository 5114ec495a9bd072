// The real veltdriver program run the way systemd runs it: a notify socket in the
// environment, no arguments, SIGTERM to stop; and its maintenance commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify_listener.h"
#include "platform/registry.h"
#include "root_only_folder.h"
#include "server_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// veltdriver started with the given arguments and environment changes ("" removes a
// variable), its standard output in a file, and its standard error too when errFile is
// given.
class Program {
  public:
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& outFile, const std::string& errFile = "") {
        std::vector<std::string> argText{velt_e2e::ServerBinary()};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
        }
        for (const auto& kv : env) {
            if (!kv.second.empty()) envText.push_back(kv.first + "=" + kv.second);
        }
        std::vector<char*> argv, envp;
        for (std::string& a : argText) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : envText) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = errFile.empty()
                      ? -1
                      : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            if (err >= 0) dup2(err, 2);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        if (err >= 0) close(err);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void Signal(int signo) { kill(pid_, signo); }
    // Exit status, or -1 when the program has not ended within the time.
    int Wait(int timeoutMs) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
};

class ServiceProgram : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("NOTIFY_SOCKET"); }
    // The environment of a service started by systemd on the fixture's registry.
    std::map<std::string, std::string> ServiceEnv(const NotifyListener& notify) {
        return {{"VELT_REGISTRY", server.RegistryFile()},
                {"NOTIFY_SOCKET", notify.Address()},
                {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}};
    }
    std::string Out() const { return server.Dir() + "/stdout.txt"; }

    velt_e2e::ServerFixture server;
};

TEST_F(ServiceProgram, ReadyServesAndStopsOnSigterm) {
    // Run as root, the service loads only plug-ins that root alone can change: there it gets
    // a copy of the test plug-in in such a folder, wherever the build lies.
    std::string plugin = velt_e2e::PluginPath("scripted");
    velt_e2e::RootOnlyFolder folder;
    if (geteuid() == 0) {
        if (folder.Path().empty())
            GTEST_SKIP() << "no folder for root's plug-ins: " << folder.Why();
        plugin = folder.Copy(plugin);
        ASSERT_FALSE(plugin.empty());
    }
    int port = velt_e2e::FreePort();
    server.SetRoot("Port", port);
    server.AddDevice("Dev1", plugin);
    server.AddDevice("Dev2", plugin);
    NotifyListener notify;
    Program program({}, ServiceEnv(notify), Out());

    ASSERT_TRUE(notify.WaitForLine("READY=1", 60000));
    velt_e2e::TestClient client;
    // Ready is told before the devices are loaded and the port is listened on.
    ASSERT_TRUE(client.Connect(port, 60000));
    auto disco = client.Ask("<Disco/>", 10000);
    ASSERT_TRUE(disco.has_value());
    EXPECT_NE(disco->find("Dev1"), std::string::npos) << *disco;
    EXPECT_NE(disco->find("Dev2"), std::string::npos) << *disco;

    program.Signal(SIGTERM);
    EXPECT_TRUE(notify.WaitForLine("STOPPING=1", 60000));
    EXPECT_EQ(program.Wait(60000), 0);
    EXPECT_TRUE(notify.WaitForLine("STATUS=Stopped", 10000));
    std::string log = server.Log();
    // Every plug-in was finished: each device's worker ended and said so.
    EXPECT_NE(log.find("Scripted Dev1: fin"), std::string::npos) << log;
    EXPECT_NE(log.find("Scripted Dev2: fin"), std::string::npos) << log;
    for (const char* line :
         {">OnInit\r\n", ">CVeltDriverService::Run\r\n", ">OnStop\r\n", ">Server::Salir\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(ServiceProgram, ListenerThatCannotListenEndsWithAFailure) {
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t len = sizeof a;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    server.SetRoot("Port", ntohs(a.sin_port));
    NotifyListener notify;
    Program program({}, ServiceEnv(notify), Out());

    ASSERT_TRUE(notify.WaitForLine("READY=1", 60000));
    program.Signal(SIGTERM);
    EXPECT_NE(program.Wait(60000), 0);
    EXPECT_TRUE(notify.WaitForLine("STATUS=Stopped after a failure", 10000));
    close(blocker);
}

TEST_F(ServiceProgram, FromAConsoleWithoutCommandItEndsAtOnce) {
    Program program({}, {{"VELT_REGISTRY", server.RegistryFile()}, {"INVOCATION_ID", ""}}, Out());
    EXPECT_EQ(program.Wait(60000), 0);
    EXPECT_EQ(ReadFile(Out()), "");
    EXPECT_EQ(server.Log().find("OnInit"), std::string::npos);
}

// The maintenance commands of the real program. Its install refuses a home folder that users
// other than root could change (here a world-writable one below /tmp): it writes nothing and
// ends with a failure. (tests/install installs a unit from an installed program.)
TEST_F(ServiceProgram, MaintenanceCommands) {
    std::string units = server.Dir() + "/units";
    ASSERT_EQ(mkdir(units.c_str(), 0755), 0);
    std::string home = server.Dir() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    std::map<std::string, std::string> env{
        {"VELT_REGISTRY", server.RegistryFile()}, {"VELT_UNIT_DIR", units}, {"INVOCATION_ID", ""}};
    const std::string err = server.Dir() + "/stderr.txt";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string output;
        bool refused;  // the error output tells why
    } steps[] = {
        {{"-v"}, 0, "VELTDriver Version 1.2.0.0\nThe service is not installed\n", false},
        {{"-i", home}, 1, "VELTDriver failed to install. Error 1\n", true},
        {{"-i"}, 1, "VELTDriver failed to install. Error 1\n", true},
        {{"-V"}, 0, "VELTDriver Version 1.2.0.0\nThe service is not installed\n", false},
        {{"-u"}, 0, "VELTDriver is not installed\n", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : ""));
        Program program(step.args, env, Out(), err);
        EXPECT_EQ(program.Wait(60000), step.status);
        EXPECT_EQ(ReadFile(Out()), step.output);
        std::string why = ReadFile(err);
        if (step.refused) {
            EXPECT_EQ(why.rfind("VELTDriver: /", 0), 0u) << why;
            EXPECT_NE(why.find("must be owned by root and writable by root alone"),
                      std::string::npos)
                << why;
        } else {
            EXPECT_EQ(why, "");
        }
        struct stat st;
        EXPECT_NE(stat((units + "/VELTDriver.service").c_str(), &st), 0) << "a unit was written";
    }
    std::string stored;
    reg::SetRegistryPath(server.RegistryFile());
    EXPECT_FALSE(reg::GetString("SYSTEM\\CurrentControlSet\\Services\\VELTDriver", "home", &stored))
        << stored;
}

// A fresh machine: no registry file and not even its folder. "-v" reads the settings,
// finds none, prints its two lines and nothing else, and leaves the folder uncreated.
TEST_F(ServiceProgram, VersionOnAFreshMachineIsQuiet) {
    const std::string folder = server.Dir() + "/etc/veltdriver";
    const std::string err = server.Dir() + "/stderr-v.txt";
    Program program({"-v"},
                    {{"VELT_REGISTRY", folder + "/registry.reg"},
                     {"VELT_UNIT_DIR", server.Dir() + "/units"},
                     {"INVOCATION_ID", ""}},
                    Out(), err);
    EXPECT_EQ(program.Wait(60000), 0);
    EXPECT_EQ(ReadFile(Out()), "VELTDriver Version 1.2.0.0\nThe service is not installed\n");
    EXPECT_EQ(ReadFile(err), "");
    struct stat st;
    EXPECT_NE(stat((server.Dir() + "/etc").c_str(), &st), 0) << "a read created the folder";
}

}  // namespace
