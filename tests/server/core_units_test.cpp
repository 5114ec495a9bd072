// The server core's small parts in process: the worker-thread object and the socket library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/sockets.h"
#include "core/wthread.h"
#include "log/log_file.h"

namespace {

// ---- WThread -------------------------------------------------------------------------

std::atomic<int> runs{0};
// Holds every running CountingProcedure in its loop until a test sets it, so that the running
// state lasts long enough to be checked.
std::atomic<bool> release{false};

// The count goes up on entry, before the loop, so runs tells how often the procedure was started,
// not how often it ended.
unsigned CountingProcedure(void*) {
    ++runs;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST(WThread, RunsOnceFromStartToItsEnd) {
    // Both globals outlive a test; a release left true would let the procedure return at once, and
    // the running checks below could then fail.
    runs = 0;
    release = false;
    WThread t(CountingProcedure, nullptr, false);
    t.SetName("WTH_Test");
    EXPECT_EQ(t.GetState(), THREAD_CREATED);
    // Gives a thread that wrongly began in the constructor time to count itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs.load(), 0) << "ran before Start";

    t.Start();
    EXPECT_EQ(t.GetState(), THREAD_RUNNING);
    t.Start();  // a running thread is not started again
    EXPECT_EQ(t.GetState(), THREAD_RUNNING);
    // The procedure is still held by release, so this wait has to run out and report false.
    EXPECT_FALSE(t.Wait(30));

    release = true;
    EXPECT_TRUE(t.Wait(5000));
    EXPECT_EQ(t.GetState(), THREAD_FINISHED);
    t.Start();  // a finished thread never runs twice
    // The wait comes before the count is read, so that a second run would have shown up as 2.
    EXPECT_TRUE(t.Wait(1000));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(t.GetState(), THREAD_FINISHED);
}

TEST(WThread, ANeverStartedThreadIsNotWaitedFor) {
    WThread t(CountingProcedure, nullptr, false);
    auto start = std::chrono::steady_clock::now();
    // The thread has no end to wait for: the call must report true at once and leave the state as
    // created.
    EXPECT_TRUE(t.Wait(-1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(t.GetState(), THREAD_CREATED);
}

TEST(WThread, NamesAreCutAt31Characters) {
    WThread t(CountingProcedure, nullptr, false);
    t.SetName(std::string(40, 'n').c_str());
    EXPECT_EQ(std::string(t.GetName()), std::string(31, 'n'));
}

// ---- sockets -------------------------------------------------------------------------

struct ResolveCase {
    const char* host;
    const char* service;
    bool ok;
    const char* address;  // dotted, when ok
    int port;
};

TEST(Sockets, ResolveAddressReadsHostsAndServices) {
    // Services are read in C notation: 0x1F90 is 8080 and 010 is octal 8. Cut to 16 bits, 65536
    // would become port 0, 83616 port 18080 and -1 port 65535; 4294967296 is 2^32 and would be 0
    // even in 32 bits. All of these must fail instead.
    const ResolveCase cases[] = {
        {nullptr, "8100", true, "0.0.0.0", 8100},
        {"127.0.0.1", "0x1F90", true, "127.0.0.1", 8080},
        {"10.1.2.3", "010", true, "10.1.2.3", 8},
        {"255.255.255.255", "1", true, "255.255.255.255", 1},
        {"localhost", "0", true, "127.0.0.1", 0},
        {"127.0.0.1", "no-such-service-here", false, nullptr, 0},
        {"127.0.0.1", "81x", false, nullptr, 0},
        // A number that is no port is never wrapped into one.
        {"127.0.0.1", "65535", true, "127.0.0.1", 65535},
        {"127.0.0.1", "0xFFFF", true, "127.0.0.1", 65535},
        {"127.0.0.1", "65536", false, nullptr, 0},
        {"127.0.0.1", "83616", false, nullptr, 0},
        {"127.0.0.1", "0x10000", false, nullptr, 0},
        {"127.0.0.1", "-1", false, nullptr, 0},
        {"127.0.0.1", "4294967296", false, nullptr, 0},
    };
    for (const ResolveCase& c : cases) {
        // The host may be null, from which no std::string can be built.
        SCOPED_TRACE(std::string(c.host ? c.host : "(none)") + " " + c.service);
        sockaddr_in a{};
        ASSERT_EQ(ResolveAddress(c.host, c.service, &a, "tcp"), c.ok);
        // A failed case has a null address, which must not reach the comparison below.
        if (!c.ok) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        EXPECT_EQ(std::string(text), c.address);
        EXPECT_EQ(ntohs(a.sin_port), c.port);
        EXPECT_EQ(a.sin_family, AF_INET);
    }
}

TEST(Sockets, DottedQuadAcceptsAllOnesOnlyWhenWrittenOut) {
    in_addr a{};
    EXPECT_TRUE(ParseDottedQuad("255.255.255.255", &a));
    // All ones is also INADDR_NONE, the error value of inet_addr, so only the returned bool can
    // tell this address from a failure.
    EXPECT_EQ(a.s_addr, 0xFFFFFFFFu);
    EXPECT_TRUE(ParseDottedQuad("192.0.2.20", &a));
    EXPECT_FALSE(ParseDottedQuad("host.example", &a));
    EXPECT_FALSE(ParseDottedQuad("256.1.1.1", &a));
}

TEST(Sockets, ASecondListenerOnThePortReportsBindFailed) {
    // Port 0 lets the kernel pick a free port; reading it back gives the second listener one that
    // is surely taken.
    int first = ListenTcp("127.0.0.1", "0");
    ASSERT_GE(first, 0);
    std::string port = std::to_string(LocalPort(first));

    char* report = nullptr;
    size_t size = 0;
    FILE* saved = stderr;
    stderr = open_memstream(&report, &size);
    int second = ListenTcp("127.0.0.1", port.c_str());
    // Closing the memory stream brings report and size up to date, so it must come before report
    // is read.
    fclose(stderr);
    stderr = saved;
    EXPECT_EQ(second, -1);
    EXPECT_NE(std::string(report ? report : "").find("bind failed"), std::string::npos);
    // open_memstream allocates the buffer with malloc and leaves it to the caller.
    free(report);

    // A client connects to the first one; a closed port refuses at once.
    int client = ConnectTcp("127.0.0.1", port.c_str());
    EXPECT_GE(client, 0);
    CloseSocket(client);
    CloseSocket(first);
    auto start = std::chrono::steady_clock::now();
    // With the listener closed nothing accepts on the port; the time limit tells a refusal from an
    // attempt that hangs.
    EXPECT_EQ(ConnectTcp("127.0.0.1", port.c_str()), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Keep-alive on a socket reads back as set, in the kernel's seconds; where it cannot be set
// the failure is logged and nothing else happens.
TEST(Sockets, KeepAliveReadsBackAndAFailureIsOnlyLogged) {
    struct Option {
        const char* name;
        int level;
        int option;
        int value;
    };
    const Option options[] = {
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 60},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 6},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 120000},
    };
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SetKeepAlive(fd));
    for (const Option& o : options) {
        // No option is expected to read -1, so a value left unwritten cannot pass.
        int value = -1;
        socklen_t len = sizeof value;
        ASSERT_EQ(getsockopt(fd, o.level, o.option, &value, &len), 0) << o.name;
        EXPECT_EQ(value, o.value) << o.name;
    }
    CloseSocket(fd);

    // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
    char path[] = "/tmp/velt-keepalive-XXXXXX";
    int logFd = mkstemp(path);
    ASSERT_GE(logFd, 0);
    close(logFd);
    theLog.SetPath(path);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // A pipe is no socket, so each setsockopt on it fails.
    EXPECT_FALSE(SetKeepAlive(pipeFds[0]));
    EXPECT_TRUE(PrepareClientSocket(pipeFds[0])) << "a failed keep-alive must not fail the rest";
    theLog.SetPath("");
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::ifstream in(path);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text is already in memory, so the checks below no longer need the file.
    unlink(path);
    // Every option must have its own line, which shows that one failure does not keep the later
    // options from being tried.
    for (const Option& o : options)
        EXPECT_NE(log.find(std::string("Keep-alive: setsockopt ") + o.name + "="),
                  std::string::npos)
            << o.name << " in " << log;
}

}  // namespace
