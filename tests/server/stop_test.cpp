// Stopping the server: SIGTERM or SIGINT in the middle of traffic ends the process in good
// time, every plug-in is finished on the way, and the clients see their connections end.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "server_fixture.h"

using namespace velt_e2e;

namespace {

struct StopCase {
    const char* name;
    int signal;
};

TEST(Stop, ASignalDuringTrafficEndsTheServerAndFinishesEveryPlugin) {
    for (const StopCase& c : {StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT}}) {
        SCOPED_TRACE(c.name);
        ServerFixture server;
        server.AddDevice("Dev1", PluginPath("scripted"),
                         {{"ID", 100}, {"event.periodic", "TICK|{n}"}, {"event.interval", 5}});
        server.AddDevice("Dev2", PluginPath("scripted"),
                         {{"ID", 101}, {"action.Work.delay", 20}, {"action.Work.params", "R=1"}});
        ASSERT_TRUE(server.Start()) << server.Failure();

        TestClient listener(server.Port());
        ASSERT_EQ(ErrorCodeOf(RequestWhenReady(listener, 100)), 0);
        // A tick may come before the answer: the subscription holds from the moment it is made.
        ASSERT_TRUE(listener.Send("<Register DeviceId='100' Events=''/>"));
        ASSERT_EQ(ErrorCodeOf(listener.ReceiveContaining("<GenericResponse").value_or("")), 0);
        ASSERT_TRUE(listener.ReceiveContaining("Event='TICK'").has_value());

        TestClient worker(server.Port());
        ASSERT_EQ(ErrorCodeOf(RequestWhenReady(worker, 101)), 0);
        std::atomic<int> answered{0};
        std::thread traffic([&] {
            while (worker.Send("<Invoke DeviceId='101' Action='Work'/>") &&
                   worker.ReceiveContaining("<Response ", 30000))
                ++answered;
        });
        // The signal comes in the middle of traffic: once answers flow.
        auto start = std::chrono::steady_clock::now();
        while (answered.load() < 3 && MillisSince(start) < 30000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(answered.load(), 3);

        int status = server.Stop(c.signal, 15000);
        traffic.join();
        EXPECT_EQ(status, 0) << server.Stderr();
        EXPECT_LT(server.StopOwnMillis(), 3000) << "of " << server.StopMillis() << " ms";
        std::string log = server.Log();
        EXPECT_NE(log.find("Server::Salir"), std::string::npos);
        EXPECT_NE(log.find("ThreadWinServer::About to remove lstVELTClient & lstVELTDriver"),
                  std::string::npos);
        EXPECT_NE(log.find("Scripted Dev1: fin"), std::string::npos);
        EXPECT_NE(log.find("Scripted Dev2: fin"), std::string::npos);
        // The plug-ins were finished after the clients were gone.
        EXPECT_LT(log.find("ThreadWinServer::About to remove"), log.find("Scripted Dev1: fin"));
        EXPECT_TRUE(listener.WaitClosed(10000));
    }
}

TEST(Stop, AnIdleServerStopsPromptly) {
    ServerFixture server;
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_TRUE(client.Ask("<Disco/>").has_value());
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Stderr();
    EXPECT_LT(server.StopOwnMillis(), 1500) << "of " << server.StopMillis() << " ms";
    EXPECT_TRUE(client.WaitClosed(10000));
}

TEST(Stop, AServerThatCannotListenRunsUntilStoppedAndReportsTheFailure) {
    ServerFixture first;
    ASSERT_TRUE(first.Start()) << first.Failure();
    ServerFixture second;
    second.SetRoot("Port", first.Port());
    EXPECT_FALSE(second.Start({"-d"}, 1500));
    EXPECT_TRUE(second.Running()) << "it must keep running with its plug-ins";
    // The report goes to standard error, then to the trace log; a busy machine may take a
    // while to get there.
    EXPECT_TRUE(second.WaitForLog("bind failed", 60000)) << second.Log();
    EXPECT_NE(second.Stderr().find("bind failed"), std::string::npos);
    EXPECT_EQ(second.Stop(SIGTERM), 1);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

}  // namespace
