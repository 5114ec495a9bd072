// The trace log's file is written only when it is a regular file of the server's own user.
// Whatever else lies at its path (a FIFO, a symbolic link, a file of another user), there
// when the server starts or put there while it runs, holds up no thread (every thread takes
// the log's lock), is left as it is and is reported once on standard error; a link is not
// followed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "foreign_file.h"
#include "server_fixture.h"

using namespace velt_e2e;

namespace {

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

enum class AtPath { Fifo, Link, ForeignFile };

struct Case {
    const char* name;
    bool whileRunning;  // else it lies there when the server starts
    AtPath what;
};

class TraceLogFile : public ::testing::TestWithParam<Case> {};

TEST_P(TraceLogFile, ServerAnswersAtOnceAndReportsTheRefusalOnce) {
    const Case& c = GetParam();
    ServerFixture server;
    server.AddDevice("Dev1", PluginPath("scripted"), {{"ID", 100}});
    const std::string path = server.LogFile();
    const std::string victim = server.Dir() + "/victim";
    std::ofstream(victim) << "keep";
    std::string why;
    if (c.what == AtPath::ForeignFile && !MakeForeignFile(server.Dir() + "/probe", "", &why))
        GTEST_SKIP() << why;
    // Made beside the path and renamed onto it: a running server may have made the log
    // anew since it was rotated, and the rename replaces that file at once.
    auto make = [&] {
        const std::string beside = path + ".new";
        if (c.what == AtPath::Link)
            ASSERT_EQ(symlink(victim.c_str(), beside.c_str()), 0);
        else if (c.what == AtPath::Fifo)
            ASSERT_EQ(mkfifo(beside.c_str(), 0600), 0);
        else
            ASSERT_TRUE(MakeForeignFile(beside, "theirs", &why)) << why;
        ASSERT_EQ(rename(beside.c_str(), path.c_str()), 0);
    };
    if (!c.whileRunning) make();
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    if (c.whileRunning) {
        ASSERT_NE(client.Ask("<Status DeviceId='100'/>"), std::nullopt);
        ASSERT_TRUE(server.WaitForLog("Q <Status DeviceId='100'/>", 5000));
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        make();
    }

    // Status round trips go on being answered while the log opens the path anew (it looks
    // at the path every quarter of a second) and finds what lies there.
    const char* reason = c.what == AtPath::Link   ? "is a symbolic link"
                         : c.what == AtPath::Fifo ? "is a FIFO"
                                                  : "is owned by another user";
    const std::string report =
        "Trace log " + path + " not written: " + reason + "; its lines are lost\n";
    auto start = std::chrono::steady_clock::now();
    int trips = 0;
    while (trips < 10 || (Count(server.Stderr(), report) == 0 && MillisSince(start) < 10000)) {
        auto sent = std::chrono::steady_clock::now();
        auto reply = client.Ask("<Status DeviceId='100'/>", 2000);
        ASSERT_TRUE(reply) << "round trip " << trips << " not answered";
        EXPECT_LT(MillisSince(sent), 2000);
        ++trips;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string err = server.Stderr();
    EXPECT_EQ(Count(err, report), 1) << err;
    EXPECT_EQ(Count(err, "Trace log "), 1) << err;
    EXPECT_EQ(ReadFile(victim), "keep");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (c.what == AtPath::Link) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    if (c.what == AtPath::ForeignFile) {
        EXPECT_EQ(ReadFile(path), "theirs");
        EXPECT_EQ(st.st_uid, NobodyUid());
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    EXPECT_EQ(server.Stop(SIGTERM, 10000), 0) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    AtThePath, TraceLogFile,
    ::testing::Values(Case{"FifoAtStart", false, AtPath::Fifo},
                      Case{"LinkAtStart", false, AtPath::Link},
                      Case{"ForeignFileAtStart", false, AtPath::ForeignFile},
                      Case{"FifoWhileRunning", true, AtPath::Fifo},
                      Case{"LinkWhileRunning", true, AtPath::Link},
                      Case{"ForeignFileWhileRunning", true, AtPath::ForeignFile}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
