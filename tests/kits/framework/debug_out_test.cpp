// The debug sink: off by default, standard error, the system log or a file, chosen by
// VELT_DEBUG_OUTPUT in a fresh process each time; and the capture hook of tests.
#include "debug_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foreign_file.h"
#include "temp_dir.h"
#include "test_terminal.h"

extern char** environ;

namespace {

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Longest time a probe may take; one writing a few texts takes milliseconds.
constexpr std::chrono::seconds kProbeLimit{20};

struct ProbeRun {
    int status = -1;
    bool timedOut = false;
    std::string out;  // the probe's syslog calls
    std::string err;  // standard error
};

// Runs the probe with VELT_DEBUG_OUTPUT set to setting (unset when absent), its standard
// output and error sent to files in dir.
ProbeRun RunProbe(const std::string& dir, std::optional<std::string> setting,
                  const std::vector<std::string>& texts) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "VELT_DEBUG_OUTPUT=", 18) != 0) env.emplace_back(*e);
    }
    if (setting) env.push_back("VELT_DEBUG_OUTPUT=" + *setting);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    std::vector<std::string> args{DEBUG_OUT_PROBE};
    args.insert(args.end(), texts.begin(), texts.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    const std::string outPath = dir + "/probe.out";
    const std::string errPath = dir + "/probe.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProbeRun run;
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    // A probe held up by its output is stopped: the run then counts as failed.
    const auto until = std::chrono::steady_clock::now() + kProbeLimit;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        run.timedOut = true;
    }
    run.status = status;
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

// Texts as device code writes them: one already ending in a line feed, a "%" that must
// not be taken as a format, Windows-1252 bytes, and a formatted one.
const std::vector<std::string> kTexts = {"Probe:: one", "Probe:: two\n", "Probe:: 100%d",
                                         "Probe:: N\xFAmero", "F:Probe:: fmt"};
const std::string kLines =
    "Probe:: one\nProbe:: two\nProbe:: 100%d\nProbe:: N\xFAmero\nProbe:: fmt|11\n";

class DebugTarget : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(DebugTarget, OffByDefault) {
    for (const std::optional<std::string>& setting :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        ProbeRun run = RunProbe(dir.path, setting, kTexts);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(DebugTarget, StandardError) {
    for (const char* word : {"stderr", "STDERR"}) {
        ProbeRun run = RunProbe(dir.path, std::string(word), kTexts);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        EXPECT_EQ(run.err, kLines) << word;
        EXPECT_EQ(run.out, "") << word;
    }
}

TEST_F(DebugTarget, SystemLogGetsEachTextWithUserDebugPriority) {
    ProbeRun run = RunProbe(dir.path, std::string("syslog"), {"Probe:: one", "F:Probe:: fmt"});
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    // LOG_USER | LOG_DEBUG = 8 | 7.
    EXPECT_EQ(run.out, "15\tProbe:: one\n15\tProbe:: fmt|11\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(DebugTarget, FileIsCreatedThenAppendedTo) {
    const std::string path = dir.path + "/debug.txt";
    const mode_t mask = umask(0);  // the probe inherits it: 0600 comes from the sink
    ProbeRun first = RunProbe(dir.path, path, kTexts);
    umask(mask);
    ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0);
    EXPECT_EQ(ReadFile(path), kLines);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // texts may hold a holder's data
    ProbeRun second = RunProbe(dir.path, path, {"Probe:: again"});
    ASSERT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0);
    EXPECT_EQ(ReadFile(path), kLines + "Probe:: again\n");
    EXPECT_EQ(first.err + second.err, "");
}

// A path that cannot be written is never followed nor waited on: the texts are lost, and
// the first loss is reported once on standard error and in the system log (LOG_USER |
// LOG_WARNING = 12), not once per text.
TEST_F(DebugTarget, PathThatIsRefusedOrFailsIsReportedOnce) {
    const std::string target = dir.File("target.txt");
    WriteFile(target, "kept\n");
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"FIFO", dir.File("fifo"), "is a FIFO"},
        {"link to a file", dir.File("link"), "is a symbolic link"},
        {"dangling link", dir.File("dangling"), "is a symbolic link"},
        {"other device", "/dev/null", "is a device, not a terminal"},
        {"folder", dir.path, "is a folder"},
        {"missing folder", dir.File("missing/debug.txt"), "No such file or directory"},
        {"file of another user", dir.File("theirs.txt"), "is owned by another user"},
    };
    ASSERT_EQ(mkfifo(cases[0].path.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), cases[1].path.c_str()), 0);
    ASSERT_EQ(symlink(dir.File("nowhere.txt").c_str(), cases[2].path.c_str()), 0);
    std::string why;
    const bool foreignFile = MakeForeignFile(cases[6].path, "kept\n", &why);
    if (!foreignFile) std::cout << "no file of another user: " << why << "\n";
    for (const Case& c : cases) {
        if (!foreignFile && c.path == cases[6].path) continue;
        SCOPED_TRACE(c.name);
        ProbeRun run = RunProbe(dir.path, c.path, kTexts);
        ASSERT_FALSE(run.timedOut);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        const std::string told = "debug output " + c.path + " not written: " + c.reason;
        EXPECT_EQ(run.err, told + "\n");
        EXPECT_EQ(run.out, "12\t" + told + "\n");
    }
    EXPECT_EQ(ReadFile(target), "kept\n");
    if (foreignFile) {
        EXPECT_EQ(ReadFile(cases[6].path), "kept\n");
    }
    EXPECT_FALSE(Exists(dir.File("nowhere.txt")));
    EXPECT_FALSE(Exists(dir.File("missing")));
}

// A terminal is the operator's choice: the texts go to it.
TEST_F(DebugTarget, TerminalGetsTheTexts) {
    TestTerminal terminal;
    ASSERT_TRUE(terminal.Opened());
    ProbeRun run = RunProbe(dir.path, terminal.Path(), {"Probe:: on the terminal"});
    ASSERT_FALSE(run.timedOut);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_EQ(run.err, "");
    // The terminal turns the line feed into CR LF.
    EXPECT_EQ(terminal.ReadLine(), "Probe:: on the terminal\r\n");
}

TEST(DebugHook, CapturesTextsUnchangedUntilRemoved) {
    std::vector<std::string> seen;
    SetDebugOutHook([&seen](const std::string& text) { seen.push_back(text); });
    DebugOut("Hook:: plain");
    DebugOut("Hook:: ends\n");
    DebugOut(nullptr);
    DebugOutF("Hook:: %s %d %%", "x", 7);
    SetDebugOutHook(nullptr);
    DebugOut("Hook:: after removal");
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Hook:: plain", "Hook:: ends\n", "", "Hook:: x 7 %"}));
}

TEST(DebugHook, LongFormattedText) {
    std::string seen;
    SetDebugOutHook([&seen](const std::string& text) { seen = text; });
    const std::string longText(5000, 'z');
    DebugOutF("Hook:: %s.", longText.c_str());
    SetDebugOutHook(nullptr);
    EXPECT_EQ(seen, "Hook:: " + longText + ".");
}

}  // namespace
