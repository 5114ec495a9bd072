// Soak: 250 clients at random against the real server while the registry changes under
// them. At the end the server still runs and stops cleanly without a sanitizer report,
// every Response reached the connection whose Invoke it answers, and the server's resident
// size is back to where it was before the load.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "soak_agent.h"

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

// How long a client waits for an answer, or for the server to close a connection it
// overloaded (a 1 MiB message is read 1024 bytes per pass over all 250 clients, which a
// sanitizer build on a small machine makes slow).
const int kReplyTimeoutMs = kSanitized ? 90000 : 30000;
const int kClients = 250;
const int kDevices = 20;

int SoakSeconds() {
    const char* text = getenv("VELT_SOAK_SECONDS");
    int seconds = text ? atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Changes the registry again and again: a device's setting (reloaded once nobody owns it),
// an extra device added, and removed again (which unloads every device of its library and
// loads the rest again on the next scan).
void ChangeRegistry(velt_e2e::ServerFixture& server, std::atomic<bool>& stop,
                    std::atomic<long>& changes) {
    std::mt19937 rng(4711);
    int extra = 0;
    bool extraPresent = false;
    while (!stop) {
        for (int i = 0; i < 10 && !stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (stop) break;
        int pick = static_cast<int>(rng() % 4);
        if (pick < 2) {
            server.SetDevice("Soak" + std::to_string(1 + rng() % kDevices), "action.Echo.delay",
                             static_cast<int>(rng() % 3));
        } else if (!extraPresent) {
            server.AddDevice("Extra" + std::to_string(++extra), velt_e2e::PluginPath("scripted"),
                             {{"action.Echo.echo", 1}});
            extraPresent = true;
        } else {
            server.RemoveDevice("Extra" + std::to_string(extra));
            extraPresent = false;
        }
        ++changes;
    }
    if (extraPresent) server.RemoveDevice("Extra" + std::to_string(extra));
}

// Runs every agent until the time is up; returns when all have left.
void RunAgents(std::vector<std::unique_ptr<soak::Agent>>& agents, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (auto& a : agents) threads.emplace_back([&a, deadline] { a->Run(deadline); });
    for (std::thread& t : threads) t.join();
}

// Waits until the server answers a fresh client again (it has seen every agent leave).
bool Settled(velt_e2e::ServerFixture& server) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    velt_e2e::TestClient probe(server.Port());
    return probe.Ask("<Disco/>", 30000).has_value();
}

TEST(Soak, ManyClientsAtRandomWhileTheRegistryChanges) {
    velt_e2e::ServerFixture server;
    velt_e2e::Settings settings = {{"action.Echo.echo", 1},
                                   {"action.EchoLater.echo", 1},
                                   {"action.EchoLater.delay", 20},
                                   {"action.Slow.delay", 300},
                                   {"action.Slow.echo", 1}};
    for (int i = 1; i <= kDevices; ++i) {
        velt_e2e::Settings s = settings;
        if (i % 4 == 0) {
            s["event.periodic"] = std::string("Tick|{n}");
            s["event.interval"] = 100;
        }
        server.AddDevice("Soak" + std::to_string(i), velt_e2e::PluginPath("scripted"), s);
    }
    // The trace log would write every message to disk; the soak is about the server itself.
    // VELT_SOAK_LOG=<file> keeps it on and copies it there at the end (to look into a run).
    const char* keepLog = getenv("VELT_SOAK_LOG");
    if (!keepLog) server.SetRoot("logFile", std::string());
    ASSERT_TRUE(server.Start()) << server.Failure();

    std::vector<std::string> ids;
    {
        velt_e2e::TestClient c(server.Port());
        for (int tries = 0; tries < 100 && static_cast<int>(ids.size()) < kDevices; ++tries) {
            ids.clear();
            auto disco = c.Ask("<Disco/>");
            ASSERT_TRUE(disco);
            for (const auto& [name, id] : velt_e2e::DeviceIds(*disco))
                if (name.rfind("Soak", 0) == 0) ids.push_back(id);
            if (static_cast<int>(ids.size()) < kDevices)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(static_cast<int>(ids.size()), kDevices);
        ids.push_back("999");  // no such device
    }

    soak::Counters counters;
    std::vector<std::unique_ptr<soak::Agent>> agents;
    for (int i = 0; i < kClients; ++i)
        agents.push_back(
            std::make_unique<soak::Agent>(i, server.Port(), ids, counters, kReplyTimeoutMs));

    const int total = SoakSeconds();
    const int warmup = std::max(2, total / 5);

    // Warm-up: the server reaches its working size; that is the level to come back to.
    RunAgents(agents, warmup);
    ASSERT_TRUE(Settled(server)) << "the server stopped answering after the warm-up";
    long before = ResidentKiB(server.Pid());

    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    std::thread registry(ChangeRegistry, std::ref(server), std::ref(stop), std::ref(changes));
    RunAgents(agents, total - warmup);
    stop = true;
    registry.join();
    ASSERT_TRUE(server.Running()) << server.Stderr();
    ASSERT_TRUE(Settled(server)) << "the server stopped answering after the load";
    // Peers that left in the middle of a long message are read to their end first (1024
    // bytes per pass), and the server gives freed memory back at most once a second: the
    // resident size comes back once that is done.
    long tolerance = std::max(8L * 1024, before / 5);
    long after = ResidentKiB(server.Pid());
    for (int i = 0; i < 120 && !kSanitized && after > before + tolerance; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        after = ResidentKiB(server.Pid());
    }

    std::cout << "soak: " << total << " s, requests " << counters.requests << ", invokes "
              << counters.invokes << ", answered " << counters.answered << ", events "
              << counters.events << ", malformed " << counters.malformed << ", oversized "
              << counters.oversized << ", disconnects " << counters.disconnects << ", connects "
              << counters.connects << ", closed at once " << counters.refused
              << ", registry changes " << changes << ", resident " << before / 1024 << " -> "
              << after / 1024 << " MiB" << std::endl;

    std::string problems;
    for (auto& a : agents)
        if (!a->LastProblem().empty()) problems += a->LastProblem() + "\n";
    EXPECT_EQ(counters.misrouted, 0) << problems;
    EXPECT_EQ(counters.stalls, 0) << problems;
    // Devices reloaded under the clients drop the requests they held; some must get through.
    EXPECT_GT(counters.answered, 0) << "no Invoke was answered";
    EXPECT_GT(counters.oversized, 0);
    EXPECT_GT(changes, 0);

    // The resident size is back near its level before the load (sanitizers keep freed
    // memory in quarantine and shadow it, so their builds rely on the leak check instead).
    if (!kSanitized) {
        EXPECT_LE(after, before + tolerance)
            << "resident " << before << " KiB before the load, " << after << " KiB after";
    }

    EXPECT_EQ(server.Stop(15, 60000), 0) << server.Stderr();
    if (keepLog) std::ofstream(keepLog, std::ios::binary) << server.Log();
    std::string err = server.Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

}  // namespace
