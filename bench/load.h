#pragma once
// Load loops shared by the scenarios: many connections served by a few threads, each thread
// waiting on its connections with poll.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace bench {

// Connects count clients to the port; false with the reason when one cannot connect.
bool ConnectAll(std::vector<Conn>& conns, int count, int port, std::string& error);

// Sends the message and waits for the answer; false with the reason when none comes or it
// does not carry ErrorCode='0'.
bool AskOk(Conn& c, const std::string& message, std::string& error);

// Serves conns with threads threads until stop is set or the time is up (whichever comes
// first); onMessage(index, message) runs on the thread that owns the connection (index %
// threads). Returns false with the reason when a connection closed or onMessage reported an
// error (by returning false).
bool Serve(std::vector<Conn>& conns, int threads, std::atomic<bool>& stop, int maxMs,
           const std::function<bool(size_t, std::string_view, std::string&)>& onMessage,
           std::string& error);

// Closed-loop Invoke round trips: every connection owns the device ids[i], sends one Invoke
// of the action at a time and waits for its Response; perClient round trips each. The
// latency of each (send to whole reply) goes to samples. expected[i] is the exact reply.
// With waits, the kernel stamps each reply's arrival and waits gets, sample by sample, how
// long the reply lay in the client's socket before the load generator read it.
bool ClosedLoopInvokes(std::vector<Conn>& conns, const std::vector<std::string>& invokes,
                       const std::vector<std::string>& expected, int perClient, int warmup,
                       int threads, std::vector<int64_t>& samples, std::string& error,
                       std::vector<int64_t>* waits = nullptr);

}  // namespace bench
