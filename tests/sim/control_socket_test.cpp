// The control socket of stand-in libraries and simulators, and its client.
#include "control_socket.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace velt_sim;
using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives each test a new empty directory and a server that is not started: tests call Serve() when
// ready, or Start() with a handler of their own. calls is atomic because a test may read it while
// a handler runs on another thread.
class ControlSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable string;
        // afterwards it holds the real name.
        std::string pattern = (std::filesystem::temp_directory_path() / "velt-ctl-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir + "/ctl";
    }
    void TearDown() override {
        // Stop here while the whole fixture still exists: calls is declared after server, so it
        // would be destroyed first, and the handler uses it.
        server.Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool Serve() {
        return server.Start(path, [this](const std::string& line) -> std::string {
            // Counts before it looks at the line, so a line that ends in an exception is counted
            // too.
            ++calls;
            if (line == "multi") return "a\nb\r\nc";
            if (line == "throw") throw std::runtime_error("bad command");
            return "got " + line;
        });
    }

    std::string dir, path;
    ControlSocket server;
    std::atomic<int> calls{0};
};

TEST_F(ControlSocketTest, AnswersEachLineWithOneLine) {
    ASSERT_TRUE(Serve()) << server.Error();
    EXPECT_TRUE(server.Running());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // only the owner may command a device
    struct Case {
        std::string line, answer;
    };
    // The trailing \r of the second case is gone before the handler gets the line. In the fourth,
    // each line-end character becomes one space, so the \r\n between b and c gives two.
    const Case cases[] = {
        {"hello", "got hello"},       {"with cr\r", "got with cr"}, {"", "got "},
        {"multi", "a b  c"},           // line ends inside an answer are sent as spaces
        {"throw", "ERR bad command"},  // and the socket goes on serving
        {"after", "got after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string answer;
        ASSERT_TRUE(SendControlLine(path, c.line, answer));
        EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(calls, 6);
}

TEST_F(ControlSocketTest, TwoLinesAtOnceAreAnsweredInOrder) {
    ASSERT_TRUE(Serve()) << server.Error();
    ControlClient a, b;
    ASSERT_TRUE(a.Connect(path));
    ASSERT_TRUE(b.Connect(path));
    // Two lines in one write, the second split over two writes.
    ASSERT_TRUE(a.SendRaw("one\ntw"));
    std::string answer;
    ASSERT_TRUE(a.ReadLine(answer));
    EXPECT_EQ(answer, "got one");
    // Another client is served while the first one's line is incomplete.
    ASSERT_TRUE(b.Ask("other", answer));
    EXPECT_EQ(answer, "got other");
    // The o completes the held "tw", and the same write brings a whole third line, so two answers
    // must come back in order.
    ASSERT_TRUE(a.SendRaw("o\nthree\n"));
    ASSERT_TRUE(a.ReadLine(answer));
    EXPECT_EQ(answer, "got two");
    ASSERT_TRUE(a.ReadLine(answer));
    EXPECT_EQ(answer, "got three");
    // Nothing more was answered than was asked: the next answer is the next line's.
    ASSERT_TRUE(a.Ask("four", answer));
    EXPECT_EQ(answer, "got four");
}

TEST_F(ControlSocketTest, StopClosesConnectedClientsAndRemovesTheSocket) {
    ASSERT_TRUE(Serve()) << server.Error();
    ControlClient idle, halfway;
    ASSERT_TRUE(idle.Connect(path));
    ASSERT_TRUE(halfway.Connect(path));
    std::string answer;
    // The one line handled before the stop; it accounts for the count of 1 checked below.
    ASSERT_TRUE(idle.Ask("first", answer));
    ASSERT_TRUE(halfway.SendRaw("no line end yet"));
    auto t0 = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - t0, Ms(2000));
    EXPECT_FALSE(server.Running());
    EXPECT_TRUE(idle.WaitClosed(Ms(5000)));
    EXPECT_TRUE(halfway.WaitClosed(Ms(5000)));
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(SendControlLine(path, "late", answer, Ms(500)));
    EXPECT_EQ(calls, 1);  // the unfinished line was never handled

    // The same path serves again.
    ASSERT_TRUE(Serve()) << server.Error();
    ASSERT_TRUE(SendControlLine(path, "again", answer));
    EXPECT_EQ(answer, "got again");
}

TEST_F(ControlSocketTest, ReplacesAStaleSocketButNoOtherFile) {
    // A socket file left by an earlier run.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // close does not remove the file that bind made, so the name stays taken and a plain bind to
    // it would fail with EADDRINUSE.
    close(s);
    ASSERT_TRUE(Serve()) << server.Error();
    std::string answer;
    ASSERT_TRUE(SendControlLine(path, "x", answer));
    server.Stop();

    const std::string file = dir + "/notes";
    std::ofstream(file) << "keep me";
    EXPECT_FALSE(server.Start(file, [](const std::string&) { return std::string(); }));
    EXPECT_FALSE(server.Running());
    EXPECT_FALSE(server.Error().empty());
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");

    // 200 characters do not fit sun_path, which holds 108 bytes on Linux, so Start must refuse the
    // name.
    EXPECT_FALSE(server.Start(dir + "/" + std::string(200, 'x'),
                              [](const std::string&) { return std::string(); }));
}

TEST(ControlVariableTest, NamesTheEnvironmentVariable) {
    EXPECT_EQ(ControlVariable("probe"), "VELT_SIM_PROBE");
    EXPECT_EQ(ControlVariable("Lector-2.x"), "VELT_SIM_LECTOR_2_X");
}

TEST(CopyAnswerTest, CutsToTheBufferAndGivesTheFullLength) {
    char out[4] = "zzz";
    // Four bytes hold three characters and the NUL, so "abc" is stored while 6 is returned; a
    // result of at least the buffer size tells the caller that the text was cut.
    EXPECT_EQ(CopyAnswer("abcdef", out, 4), 6);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(CopyAnswer("ab", out, 4), 2);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(CopyAnswer("ab", nullptr, 0), 2);
}

// A stand-in library serves its socket from its own thread and stops it when unloaded, with
// a client still connected.
TEST(StandInLibrary, ServesItsSocketUntilUnloaded) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velt-ctl-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string path = pattern + "/probe";
    struct Cleanup {
        std::string dir;
        // Runs on a failed ASSERT too, which returns from the test early; the variable belongs to
        // the whole process and would otherwise reach later tests.
        ~Cleanup() {
            unsetenv("VELT_SIM_PROBE");
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{pattern};

    // The command export must work in both rounds, the socket only in the second.
    for (bool withVariable : {false, true}) {
        SCOPED_TRACE(withVariable);
        if (withVariable)
            setenv("VELT_SIM_PROBE", path.c_str(), 1);
        else
            unsetenv("VELT_SIM_PROBE");
        void* library = dlopen(PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto open = reinterpret_cast<bool (*)()>(dlsym(library, "probe_open"));
        auto command = reinterpret_cast<SimCommandFunc>(dlsym(library, VELT_SIM_COMMAND_SYMBOL));
        ASSERT_TRUE(open && command);
        EXPECT_EQ(open(), withVariable);

        char answer[64];
        EXPECT_EQ(command("a", answer, sizeof answer), 4);
        EXPECT_STREQ(answer, "ok a");
        // The exception comes back as text with its length: 4 for "ERR " plus 13 for the message.
        EXPECT_EQ(command("fail", answer, sizeof answer), 17);
        EXPECT_STREQ(answer, "ERR asked to fail");

        // Lives outside the if below, so its connection is still open when the library is
        // unloaded.
        ControlClient client;
        if (withVariable) {
            std::string reply;
            ASSERT_TRUE(SendControlLine(path, "b", reply));
            EXPECT_EQ(reply, "ok b");
            // Both ways reach the same state.
            command("count", answer, sizeof answer);
            // The lines a and b were counted; fail threw before the increment and count returns
            // before it. The first round's a is missing because the library was unloaded in
            // between and its counter began at 0 again.
            EXPECT_STREQ(answer, "2");
            ASSERT_TRUE(client.Connect(path));
            ASSERT_TRUE(client.Ask("count", reply));
            EXPECT_EQ(reply, "2");
        } else {
            EXPECT_FALSE(Exists(path));
        }

        auto t0 = Clock::now();
        ASSERT_EQ(dlclose(library), 0);
        EXPECT_LT(Clock::now() - t0, Ms(2000));
        // RTLD_NOLOAD gives a handle only for a library still in memory, so null shows that
        // dlclose really unloaded it.
        EXPECT_EQ(dlopen(PROBE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
        if (withVariable) {
            EXPECT_TRUE(client.WaitClosed(Ms(5000)));
            EXPECT_FALSE(Exists(path));
        }
    }
}

}  // namespace
