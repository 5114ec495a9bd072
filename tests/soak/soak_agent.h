#pragma once
// One soak client: connects, asks, takes devices, subscribes, invokes with a token of its
// own, sends malformed and oversized messages and disconnects, all at random, and checks
// that every Response it receives answers an Invoke it sent on that connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace soak {

struct Counters {
    std::atomic<long> requests{0};
    std::atomic<long> invokes{0};
    std::atomic<long> answered{0};   // Responses that came back to their sender
    std::atomic<long> misrouted{0};  // Responses that were not this connection's
    std::atomic<long> stalls{0};     // a request that must be answered was not
    std::atomic<long> malformed{0};
    std::atomic<long> oversized{0};
    std::atomic<long> disconnects{0};
    std::atomic<long> refused{0};  // closed at once (the client list was full)
    std::atomic<long> events{0};
    std::atomic<long> connects{0};
};

class Agent {
  public:
    Agent(int index, int port, const std::vector<std::string>& deviceIds, Counters& counters,
          int replyTimeoutMs);
    // Runs until the deadline, then closes its connection.
    void Run(std::chrono::steady_clock::time_point deadline);
    // Why the last failure counted (for the test's message).
    const std::string& LastProblem() const { return problem; }

  private:
    bool EnsureConnected();
    void Disconnect();
    void Step();
    // Sends the message and reads until `ends` accepts a message (every Response on the way
    // is checked first), giving that message; nothing after a failed send (the connection
    // is dropped) or when nothing ended the wait in time.
    std::optional<std::string> Exchange(const std::string& message,
                                        const std::function<bool(const std::string&)>& ends);
    // After an exchange that got no answer: counted as refused when the server closed the
    // connection, as a stall otherwise; the connection is dropped.
    void Unanswered(const std::string& what);
    // Sends a request that must be answered with a GenericResponse (not a Response).
    std::optional<std::string> Ask(const std::string& message);
    // Sends a Status for a device that does not exist and reads up to its answer: the
    // GenericResponses before it go to earlier (false on time-out or loss).
    bool Barrier(std::vector<std::string>& earlier);
    // Sends an Invoke carrying a fresh token and waits for its answer.
    void Invoke(const std::string& id, const char* action);
    // Reads one message; Responses and events are checked and counted on the way.
    std::optional<std::string> Next(int timeoutMs);
    void CheckResponse(const std::string& message);
    void Problem(const std::string& what, std::atomic<long>& counter);
    const std::string& RandomDevice();

    int index;
    int port;
    const std::vector<std::string>& deviceIds;
    Counters& counters;
    int replyTimeoutMs;
    std::mt19937 rng;
    std::unique_ptr<velt_e2e::TestClient> client;
    std::set<std::string> outstanding;  // tokens of this connection's unanswered Invokes
    std::string owned;                  // the device this connection took, or empty
    long sequence = 0;
    std::string problem;
};

}  // namespace soak
