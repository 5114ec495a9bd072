/*
 * Drives many client connections from a few threads and times request and reply pairs over them.
 * Serve is the engine: it splits the connections among its threads, polls them and hands each
 * message to a callback until a shared stop flag is raised or the time runs out. ClosedLoopInvokes
 * sends the first message on each connection itself and lets its callback send the next ones, so
 * the connections must be open beforehand.
 */
#include "load.h"

#include <poll.h>

#include <mutex>
#include <thread>

namespace bench {

bool ConnectAll(std::vector<Conn>& conns, int count, int port, std::string& error) {
    conns.clear();
    conns.reserve(count);
    for (int i = 0; i < count; ++i) {
        conns.emplace_back();
        if (!conns.back().Connect(port)) {
            error = "client " + std::to_string(i) + " cannot connect";
            return false;
        }
    }
    return true;
}

// Takes the next message on the connection as the answer, so nothing else may be pending there.
bool AskOk(Conn& c, const std::string& message, std::string& error) {
    std::string reply;
    if (!c.Send(message) || !c.Receive(reply, 10000)) {
        error = "no answer to " + message;
        return false;
    }
    if (reply.find("ErrorCode='0'") == std::string::npos) {
        error = message + " answered " + reply;
        return false;
    }
    return true;
}

bool Serve(std::vector<Conn>& conns, int threads, std::atomic<bool>& stop, int maxMs,
           const std::function<bool(size_t, std::string_view, std::string&)>& onMessage,
           std::string& error) {
    std::mutex errorLock;
    std::string firstError;
    // Several threads can fail at once: the first reason is kept, and stop makes the others leave
    // their loops.
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> g(errorLock);
        if (firstError.empty()) firstError = why;
        stop = true;
    };
    auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    if (threads < 1) threads = 1;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<size_t> mine;
            std::vector<pollfd> fds;
            // With 3 threads and 8 connections, thread 1 serves 1, 4 and 7. No connection has two
            // threads, so state kept per connection needs no lock.
            for (size_t i = t; i < conns.size(); i += threads) {
                mine.push_back(i);
                fds.push_back({conns[i].Fd(), POLLIN, 0});
            }
            std::string why;
            while (!stop && Clock::now() < deadline) {
                // The 20 ms limit lets a thread whose connections are silent still notice stop or
                // the deadline.
                int n = poll(fds.data(), fds.size(), 20);
                if (n <= 0) continue;
                for (size_t k = 0; k < fds.size() && !stop; ++k) {
                    // Not just POLLIN: poll also reports errors and hang-ups unasked, and those
                    // must reach ReadAvailable too.
                    if (!fds[k].revents) continue;
                    size_t i = mine[k];
                    bool ok = true;
                    bool open = conns[i].ReadAvailable([&](std::string_view m) {
                        if (ok && !onMessage(i, m, why)) ok = false;
                    });
                    if (!ok) fail(why);
                    if (!open) fail("the server closed client " + std::to_string(i));
                }
            }
        });
    }
    for (std::thread& w : workers) w.join();
    // Running out of time is no error here; callers that need completion check it themselves.
    if (!firstError.empty()) {
        error = firstError;
        return false;
    }
    return true;
}

bool ClosedLoopInvokes(std::vector<Conn>& conns, const std::vector<std::string>& invokes,
                       const std::vector<std::string>& expected, int perClient, int warmup,
                       int threads, std::vector<int64_t>& samples, std::string& error,
                       std::vector<int64_t>* waits) {
    size_t n = conns.size();
    std::vector<int64_t> sentAt(n, 0);
    std::vector<int> answered(n, 0);
    std::vector<std::vector<int64_t>> perConn(n), waitsPerConn(n);
    if (waits)
        for (Conn& c : conns) c.StampArrivals();
    std::atomic<size_t> finished{0};
    std::atomic<bool> stop{false};
    for (size_t i = 0; i < n; ++i) perConn[i].reserve(perClient);
    for (size_t i = 0; i < n; ++i) {
        sentAt[i] = NowNs();
        if (!conns[i].Send(invokes[i])) {
            error = "cannot send to client " + std::to_string(i);
            return false;
        }
    }
    auto onMessage = [&](size_t i, std::string_view m, std::string& why) {
        int64_t now = NowNs();
        if (m != expected[i]) {
            why = "client " + std::to_string(i) + " expected " + expected[i] + " got " +
                  std::string(m);
            return false;
        }
        // With warmup 10 and perClient 100, answers 11 to 110 are recorded, and answer 110 sends
        // nothing more.
        if (++answered[i] > warmup) {
            perConn[i].push_back(now - sentAt[i]);
            if (waits) waitsPerConn[i].push_back(conns[i].LastWaitNs());
        }
        if (answered[i] < warmup + perClient) {
            sentAt[i] = NowNs();
            if (!conns[i].Send(invokes[i])) {
                why = "cannot send to client " + std::to_string(i);
                return false;
            }
        } else if (++finished == n) {
            stop = true;
        }
        return true;
    };
    if (!Serve(conns, threads, stop, 600000, onMessage, error)) return false;
    // Serve also returns true at its deadline, so only this count shows that every connection got
    // through its round trips.
    if (finished != n) {
        error = "round trips did not finish in time";
        return false;
    }
    // Both lists are appended in the same connection order, which keeps each wait paired with its
    // latency.
    for (auto& v : perConn) samples.insert(samples.end(), v.begin(), v.end());
    if (waits)
        for (auto& v : waitsPerConn) waits->insert(waits->end(), v.begin(), v.end());
    return true;
}

}  // namespace bench
