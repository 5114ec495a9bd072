// The console's terminal face: driven through a pipe in this process against the real
// server, and as the console of a veltdriver process started without a display.
#include "console/terminal_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console_test_env.h"
#include "platform/event.h"
#include "platform/registry.h"

// POSIX leaves the declaration of this variable to the program; ConsoleProcess copies the
// environment of its child from it.
extern char** environ;

using namespace console_test;
using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

namespace {

// The text expected for "write-card 1". The loop writes 384 pairs of hexadecimal digits, so the
// parameter is 768 characters long and stands for 384 bytes of value 1.
std::string WriteCardOne(const std::string& device) {
    std::string text = "<Invoke DeviceId='" + device +
                       "' Action='WriteCard' Tarjeta='80' Sistema='1234'>"
                       "<Params BinaryEncoding='HEXA'><Param Name='Template1'>";
    for (int i = 0; i < 384; ++i) text += "01";
    return text + "</Param></Params></Invoke>";
}

// One write has to take the whole text; a partial write counts as a failure and is not continued.
bool WriteAll(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The terminal face on its own thread, fed through a pipe, printing into a file.
class Session {
  public:
    // The pipe and the output file must exist before the thread starts, since the face uses both
    // from its first moment. The port is captured by value, while the other members are reached
    // through the object, which therefore has to outlive the thread.
    Session(int port, const std::string& outPath) : outPath(outPath) {
        EXPECT_EQ(pipe(in), 0);
        out = fopen(outPath.c_str(), "w");
        thread = std::thread([this, port] {
            // The result is stored before the atomic flag is set, so whoever sees "ended" as true
            // can read "end" without joining the thread.
            end = RunTerminalConsole([port] { return port; }, in[0], out, stop.Fd());
            ended = true;
        });
    }
    // The thread is joined first; closing the pipe or the file earlier would take them away from a
    // face that is still running.
    ~Session() {
        Stop();
        close(in[0]);
        if (in[1] >= 0) close(in[1]);
        fclose(out);
    }
    void Type(const std::string& text) { EXPECT_TRUE(WriteAll(in[1], text)); }
    // With the only writing end closed, the face reads the end of its input once it has taken what
    // was typed. The -1 keeps the destructor from closing the descriptor a second time.
    void EndInput() {
        close(in[1]);
        in[1] = -1;
    }
    // False means that the face was still running when the time was up.
    bool WaitEnded(int ms) {
        return WaitUntil([this] { return ended.load(); }, ms);
    }
    // Can be called more than once: a test may stop the session to look at its result, and the
    // destructor then finds nothing left to join.
    void Stop() {
        stop.Set();
        if (thread.joinable()) thread.join();
    }
    // Reads the file while the face may still be writing, so it shows only what has been flushed
    // so far; tests poll it instead of looking once.
    std::string Output() const { return ReadFile(outPath); }

    std::atomic<bool> ended{false};
    TerminalEnd end = TerminalEnd::Stopped;

  private:
    std::string outPath;
    int in[2] = {-1, -1};
    FILE* out = nullptr;
    Event stop{true};
    std::thread thread;
};

// Every test gets its own running server with one scripted device, while the console under test
// runs inside the test process and connects to the server's port. The final stop must return 0, so
// a server harmed by a console session fails the test even if its own checks passed.
class TerminalConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WithoutDisplay(server);
        server.AddDevice("Finger1", PluginPath("scripted"), FingerDevice());
        ASSERT_TRUE(server.Start()) << server.Failure();
    }
    void TearDown() override { EXPECT_EQ(server.Stop(), 0) << server.Stderr(); }
    ServerFixture server;
};

// The typed lines and the expected messages match in order, and lines that send nothing leave no
// gap. "device 105" sends nothing itself but changes the id in all later messages, so "request"
// and "send 0" appear once with 100 and once with 105.
TEST_F(TerminalConsoleTest, EveryCommandSendsWhatItsControlSends) {
    WorkingFolder here(server.Dir());
    WriteFile("mensajes.txt", "<Status DeviceId='%d'/>\n");
    // The folder does not exist, and "write-card 1" is then expected to carry the fixed pattern
    // built by WriteCardOne.
    server.SetRoot("Huellas", server.Dir() + "/missing");

    Session session(server.Port(), server.Dir() + "/out.txt");
    // The spaces around "release" are there on purpose: they must not hinder the command.
    session.Type("disco\nrequest\nregister\nunregister\n  release  \nkeep\nsend 0\n");
    // Replies are printed as they come.
    EXPECT_TRUE(WaitUntil(
        [&] { return session.Output().find(">>> <Disco><Devices>") != std::string::npos; }, 3000))
        << session.Output();
    // The second line holds the bad input: an unknown command, a message number beyond the file, a
    // malformed card list and a missing id. An empty line ends it. None of these may reach the
    // server.
    session.Type(
        "write-card 1\ndevice 105\nrequest\nsend 0\nfingerprints\n"
        "bogus\nsend 12\nwrite-card 1,x\ndevice\n\n");
    const std::vector<std::string> expected = {
        "<Disco/>",
        "<Request DeviceId='100'/>",
        "<Register DeviceId='100'/>",
        "<Unregister DeviceId='100'/>",
        "<Release DeviceId='100'/>",
        "<Select KeepConnection='1'/>",
        "<Status DeviceId='100'/>\n",
        WriteCardOne("100"),
        "<Request DeviceId='105'/>",
        "<Status DeviceId='105'/>\n",
        "<Invoke DeviceId='105' Action='ClearFinger'/>",
    };
    EXPECT_EQ(WaitReceived(server, expected.size()), expected);

    // The sent texts and the complaints are printed too.
    ASSERT_TRUE(WaitUntil(
        [&] { return session.Output().find("usage: device N") != std::string::npos; }, 3000));
    // The bare "device" is the last faulty line typed, so once its usage text is in the file the
    // earlier complaints are there too.
    const std::string output = session.Output();
    for (const char* text :
         {"<Disco/>\n", "<Select KeepConnection='1'/>\n", "<Status DeviceId='105'/>\n",
          "unknown command \"bogus\"", "usage: send N", "usage: write-card", "usage: device N"}) {
        EXPECT_NE(output.find(text), std::string::npos) << text << " in\n" << output;
    }
    // Faulty commands are answered with a complaint and do not end the console.
    EXPECT_FALSE(session.ended);
}

TEST_F(TerminalConsoleTest, QuitClosesTheConsoleAndTheEndOfAPipeOnlyStopsTheReading) {
    struct Case {
        const char* name;
        std::string input;
        bool closed;  // the face ends by itself
    } cases[] = {
        {"quit", "disco\nquit\nrelease\n", true},
        {"quit on the last line without its end", "disco\nquit", true},
        {"the input ends without quit", "disco\n", false},
    };
    // One server receives the messages of all rows, and each row sends a single "<Disco/>", so
    // after row n there must be n messages in total.
    size_t sessions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(server.Port(), server.Dir() + "/out.txt");
        session.Type(c.input);
        session.EndInput();
        // The long limit is used up only when "quit" fails. The 400 ms are always spent in full
        // when the row passes, because there the point is that nothing happens.
        EXPECT_EQ(session.WaitEnded(c.closed ? 30000 : 400), c.closed);
        if (c.closed) {
            EXPECT_EQ(session.end, TerminalEnd::Quit);
        } else {
            // Still serving: the stop ends it.
            session.Stop();
            EXPECT_EQ(session.end, TerminalEnd::Stopped);
        }
        // The session's message has reached the server before the next session begins.
        EXPECT_EQ(WaitReceived(server, ++sessions).size(), sessions);
    }
    // Nothing after "quit" was sent.
    std::vector<std::string> received = Received(server);
    // A "release" handled after "quit" would stand here as a further message with another text.
    EXPECT_EQ(received, std::vector<std::string>(3, "<Disco/>"));
}

// A pseudo-terminal stands in for the user's: the test types on the master side and the console
// reads the other. Unlike on a pipe, the end of input here counts as "quit".
TEST_F(TerminalConsoleTest, OnATerminalTheEndOfInputClosesTheConsole) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // Access must be granted and the lock removed before the other side can be opened by its name.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    FILE* out = fopen((server.Dir() + "/tty-out.txt").c_str(), "w");
    Event stop(true);
    std::atomic<bool> ended{false};
    TerminalEnd end = TerminalEnd::Stopped;
    // The thread refers to local variables, so it has to be joined before the function returns.
    // That is why the checks up to the join are EXPECT and not ASSERT, which would leave early and
    // destroy a running std::thread, ending the program.
    std::thread face([&] {
        end = RunTerminalConsole([this] { return server.Port(); }, terminal, out, stop.Fd());
        ended = true;
    });
    EXPECT_TRUE(WriteAll(master, "disco\n"));
    EXPECT_EQ(WaitReceived(server, 1), std::vector<std::string>{"<Disco/>"});
    EXPECT_FALSE(ended);
    // The terminal driver turns this character into a read of zero bytes only when the current
    // line is empty, as it is after "disco\n".
    EXPECT_TRUE(WriteAll(master, "\x04"));  // end of input at the start of a line
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 3000));
    // If the end of input did not end the face, this does, so the join returns and the check of
    // the result fails instead of the test hanging.
    stop.Set();
    face.join();
    EXPECT_EQ(end, TerminalEnd::Quit);
    // Closing the file writes out what is still buffered, before the file is read back.
    fclose(out);
    // On a terminal the commands are listed first.
    EXPECT_EQ(ReadFile(server.Dir() + "/tty-out.txt").rfind("commands: disco", 0), 0u);
    close(terminal);
    close(master);
}

// veltdriver -d with its standard input on a pipe and no display, started in the fixture's
// folder or in the one given.
class ConsoleProcess {
  public:
    // Returns once the server has written its port to standard error, or after 20 seconds with
    // "port" still -1; tests check the port before they go on.
    explicit ConsoleProcess(ServerFixture& server, const std::string& startFolder = "")
        : server(server) {
        const std::string folder = startFolder.empty() ? server.Dir() : startFolder;
        int in[2];
        EXPECT_EQ(pipe(in), 0);
        // Without this flag the child would keep a writing end of its own input and never see the
        // end of it, even after the test had closed its side.
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
        input = in[1];
        std::string binary = velt_e2e::ServerBinary();
        std::vector<std::string> envText;
        // The display variables are left out so that the child has no display to use, and the
        // registry variable so that the fixture's file, added below, is the only one named.
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                entry.rfind("VELT_REGISTRY=", 0) == 0)
                continue;
            envText.push_back(entry);
        }
        envText.push_back("VELT_REGISTRY=" + server.RegistryFile());
        std::vector<char*> envp;
        // The pointers lead into the strings of envText, so they are taken only when that vector
        // is complete; a later push_back could move the strings.
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string outPath = server.Dir() + "/console-out.txt";
        std::string errPath = server.Dir() + "/console-err.txt";
        // Truncating matters when a test starts several processes in one folder: an old
        // "listening" line would otherwise give the port of the process before.
        int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Paths, arguments and environment are ready before the fork, so the child allocates
        // nothing. In a copy of a process with threads, an allocation could wait forever for a
        // lock that another thread held.
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(outFd, 1);
            dup2(errFd, 2);
            // The signal mask survives execve, so signals blocked in the test process would stay
            // blocked in the server.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // The exit status tells the failures apart: 126 for the folder, 127 for the program.
            // _exit skips the buffers and destructors that belong to the parent.
            if (chdir(folder.c_str()) != 0) _exit(126);
            char* argv[] = {binary.data(), const_cast<char*>("-d"), nullptr};
            execve(binary.c_str(), argv, envp.data());
            _exit(127);
        }
        close(in[0]);
        close(outFd);
        close(errFd);
        static const std::regex listening("listening on [0-9.]+:([0-9]+)");
        WaitUntil(
            [&] {
                std::smatch m;
                std::string err = ReadFile(errPath);
                if (!std::regex_search(err, m, listening)) return false;
                port = std::stoi(m[1]);
                return true;
            },
            20000);
    }
    ~ConsoleProcess() {
        if (input >= 0) close(input);
        // The check is essential: kill with -1 would signal every process that this user may
        // signal. The value is -1 when the fork failed or WaitExit has already collected the
        // process.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void Type(const std::string& text) { EXPECT_TRUE(WriteAll(input, text)); }
    std::string Output() const { return ReadFile(server.Dir() + "/console-out.txt"); }
    // Exit status once the process has ended within the time, else -1.
    int WaitExit(int ms) {
        int status = -1;
        WaitUntil(
            [&] {
                int raw = 0;
                if (waitpid(pid, &raw, WNOHANG) != pid) return false;
                // Marks the process as collected, so the destructor neither kills nor waits for a
                // number the system may have given to another process.
                pid = -1;
                // A death by signal becomes 128 plus its number, so SIGKILL gives 137 and cannot
                // be taken for a normal exit with 0.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            },
            ms);
        return status;
    }

    int port = -1;

  private:
    ServerFixture& server;
    int input = -1;
    pid_t pid = -1;
};

// Only the device is set up here; each test starts the program itself, since the way it is started
// is what is tested.
class ConsoleProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { server.AddDevice("Finger1", PluginPath("scripted"), FingerDevice()); }
    ServerFixture server;
};

TEST_F(ConsoleProcessTest, QuitOnTheConsoleStopsTheServer) {
    ConsoleProcess process(server);
    ASSERT_GT(process.port, 0) << ReadFile(server.Dir() + "/console-err.txt");
    process.Type("disco\n");
    // Waiting for the reply before typing "quit" proves that the console was connected and working
    // when it was told to end.
    EXPECT_TRUE(WaitUntil(
        [&] { return process.Output().find(">>> <Disco><Devices>") != std::string::npos; }, 5000))
        << process.Output();
    process.Type("quit\n");
    EXPECT_EQ(process.WaitExit(10000), 0);
    // The log is read after the process has ended, so the lines written during the shutdown are
    // already in it.
    EXPECT_NE(server.Log().find("ThreadWinServer::About to remove"), std::string::npos);
    EXPECT_GE(server.CountInLog("]>Server::Salir"), 1);
}

// The console's free messages come from "mensajes.txt" in the server's home folder, whatever
// folder the program was started in and although the listener makes the home folder current
// only once it runs; a "mensajes.txt" of the starting folder is not read.
TEST_F(ConsoleProcessTest, FreeMessagesComeFromTheHomeFolder) {
    const std::string home = server.Dir() + "/home";
    const std::string elsewhere = server.Dir() + "/elsewhere";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    WriteFile(home + "/mensajes.txt", "<Status DeviceId='%d'/>\n<Disco/>\n");
    // The decoys hold a different message, so reading the wrong file would change both the listing
    // and what "send 1" does.
    for (const std::string& decoy : {elsewhere, server.Dir()}) {
        WriteFile(decoy + "/mensajes.txt", "<Release DeviceId='%d'/>\n");
    }
    // Both rows mean the same folder: the relative "home" is resolved from the fixture's folder,
    // where that process is started.
    const struct {
        const char* name;
        std::string start;
        std::string home;  // as stored
    } cases[] = {
        {"started elsewhere", elsewhere, home},
        {"a relative home, from the starting folder", server.Dir(), "home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Points the registry functions of the test process at the file that the child gets
        // through its environment; the value has to be stored before the child starts.
        reg::SetRegistryPath(server.RegistryFile());
        ASSERT_TRUE(
            reg::SetString("SYSTEM\\CurrentControlSet\\Services\\VELTDriver", "home", c.home));
        // Messages of the earlier row are still counted, so each row looks only for one more than
        // before.
        size_t before = Received(server).size();
        ConsoleProcess process(server, c.start);
        ASSERT_GT(process.port, 0) << ReadFile(server.Dir() + "/console-err.txt");
        process.Type("help\nsend 1\n");
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::string out = process.Output();
                return out.find("  send 0: <Status DeviceId='100'/>\n") != std::string::npos &&
                       out.find("  send 1: <Disco/>\n") != std::string::npos;
            },
            5000))
            << process.Output();
        std::vector<std::string> received = WaitReceived(server, before + 1);
        ASSERT_EQ(received.size(), before + 1);
        // The line break shows that the text came from the file: the "disco" command sends the
        // same message without one.
        EXPECT_EQ(received.back(), "<Disco/>\n");
        process.Type("quit\n");
        EXPECT_EQ(process.WaitExit(10000), 0);
    }
}

TEST_F(ConsoleProcessTest, WithoutInputTheServerServesUntilItIsStopped) {
    WithoutDisplay(server);
    ASSERT_TRUE(server.Start()) << server.Failure();  // standard input: /dev/null
    // Gives a server that wrongly ends with its input the time to do so before the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(server.Running());
    TestClient client(server.Port());
    // No reply becomes an empty text, which fails the comparison with the expected beginning.
    EXPECT_EQ(client.Ask("<Disco/>").value_or("").rfind("<Disco><Devices>", 0), 0u);
    // The console ends with the server: the process does not wait for it.
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

}  // namespace
