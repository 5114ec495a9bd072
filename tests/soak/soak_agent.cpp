/*
 * Plays one client that sends requests at random and checks what comes back. Run keeps a
 * connection open and calls Step, which picks one action by weight; Ask, Invoke and Barrier send
 * through Exchange, which reads until a predicate accepts a message. The tokens in outstanding and
 * the device in owned belong to the current connection, so Disconnect clears both with it.
 * Findings go to the atomic Counters shared between agents; the remaining mutable state has no
 * lock and needs a single thread at a time.
 */
#include "soak_agent.h"

#include <thread>

namespace soak {

namespace {

// Messages that do not parse. The requests before the fault are answered (answered: one
// reply comes), nothing after it; none may hurt the server.
struct Malformed {
    const char* text;
    bool answered;
};
// "{D}" stands for a device id, filled in by Step just before sending.
const Malformed kMalformed[] = {
    {"<Invoke DeviceId='{D}' Action='Echo' Token='never'>", false},
    {"<Status DeviceId='{D}'", false},
    {"<<<>>>", false},
    {"<Disco/><Status DeviceId='{D}'/>", true},
    {"<Invoke DeviceId='{D}' Action='Echo'><Params><Param Name='B'>ZZ</Param></Invoke>", false},
    {"\xff\xfe<", false},
    {"<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&x;", true},
};

// The search resumes where the replacement starts, so `by` must not contain `mark`, or the loop
// would not end.
std::string Replace(std::string text, const std::string& mark, const std::string& by) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, mark.size(), by);
    return text;
}

// Both kinds of answer start with GenericResponse; only the inner Response element marks the
// result of an Invoke.
bool IsResponse(const std::string& m) {
    return m.rfind("<GenericResponse", 0) == 0 && m.find("<Response ") != std::string::npos;
}

}  // namespace

// Keeps references to deviceIds and counters, so both must outlive the agent. The seed depends on
// index alone (index 3 gives 23774), so each agent draws its own repeatable sequence.
Agent::Agent(int index, int port, const std::vector<std::string>& deviceIds, Counters& counters,
             int replyTimeoutMs)
    : index(index),
      port(port),
      deviceIds(deviceIds),
      counters(counters),
      replyTimeoutMs(replyTimeoutMs),
      rng(static_cast<unsigned>(index * 7919 + 17)) {}

// The counter adds up every failure, but only the latest text is kept. Read it through LastProblem
// once the agent's thread has been joined.
void Agent::Problem(const std::string& what, std::atomic<long>& counter) {
    ++counter;
    problem = "client " + std::to_string(index) + ": " + what;
}

// The list must not be empty, since its size is the divisor.
const std::string& Agent::RandomDevice() {
    return deviceIds[rng() % deviceIds.size()];
}

// A connection the peer has closed is replaced, and its tokens and device are forgotten first.
// After a failed connect client is null, and Run tries again later.
bool Agent::EnsureConnected() {
    if (client && client->Connected() && !client->PeerClosed()) return true;
    Disconnect();
    client = std::make_unique<velt_e2e::TestClient>();
    if (!client->Connect(port, 2000)) {
        client.reset();
        return false;
    }
    ++counters.connects;
    return true;
}

// May be called without a connection. The sequence number is not reset, so tokens are not reused
// on the next connection.
void Agent::Disconnect() {
    client.reset();
    outstanding.clear();  // a later Response to them would be a misroute
    owned.clear();
}

void Agent::CheckResponse(const std::string& m) {
    std::string prefix = "Token='a" + std::to_string(index) + "-";
    // The mark is 8 characters long, so the value starts at at + 8: " Token='a3-12'" gives a3-12.
    size_t at = m.find(" Token='");
    if (at == std::string::npos) {
        Problem("a Response without a token: " + m.substr(0, 300), counters.misrouted);
        return;
    }
    size_t end = m.find('\'', at + 8);
    std::string token = m.substr(at + 8, end - at - 8);
    // Erasing the token makes a second Response to the same Invoke count as misrouted.
    if (outstanding.erase(token) == 1) {
        ++counters.answered;
        return;
    }
    Problem("a Response to an Invoke it did not send on this connection: " + token,
            counters.misrouted);
}

std::optional<std::string> Agent::Next(int timeoutMs) {
    auto m = client->Receive(timeoutMs);
    if (m && m->rfind("<Event ", 0) == 0) ++counters.events;
    return m;
}

// A time-out leaves the connection open, so the caller decides whether to drop it. The time check
// between messages keeps a steady flow of events from holding the loop forever.
std::optional<std::string> Agent::Exchange(const std::string& message,
                                           const std::function<bool(const std::string&)>& ends) {
    if (!client) return std::nullopt;
    ++counters.requests;
    if (!client->Send(message)) {
        Disconnect();
        return std::nullopt;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        auto m = Next(replyTimeoutMs);
        if (!m) break;
        // Must come before ends: the predicate in Invoke sees its answer by the token having left
        // outstanding.
        if (IsResponse(*m)) CheckResponse(*m);
        if (ends(*m)) return m;
    }
    return std::nullopt;
}

void Agent::Unanswered(const std::string& what) {
    if (!client) return;  // the send failed: already disconnected
    if (client->PeerClosed())
        ++counters.refused;  // the server may close a client it could not list
    else
        Problem("no answer to " + what, counters.stalls);
    // Dropped after a stall too, or a late answer would be taken for the answer to the next
    // request.
    Disconnect();
}

// These answers are not matched by token, so one request is sent at a time. Events and late
// Responses to earlier Invokes are read past.
std::optional<std::string> Agent::Ask(const std::string& message) {
    auto m = Exchange(message, [](const std::string& m) {
        return !IsResponse(m) &&
               (m.rfind("<GenericResponse", 0) == 0 || m.rfind("<Disco>", 0) == 0);
    });
    if (!m) Unanswered(message.substr(0, 120));
    return m;
}

// Relies on requests being answered in order: whatever the earlier messages brought has been read
// once the answer for 99999 arrives. Responses are checked on the way but not put into earlier.
bool Agent::Barrier(std::vector<std::string>& earlier) {
    auto m = Exchange("<Status DeviceId='99999'/>", [&](const std::string& m) {
        if (IsResponse(m)) return false;
        if (m.find(" DeviceId='99999' ") != std::string::npos) return true;
        if (m.rfind("<GenericResponse", 0) == 0 || m.rfind("<Disco>", 0) == 0) earlier.push_back(m);
        return false;
    });
    if (!m) Unanswered("a Status");
    return m.has_value();
}

void Agent::Invoke(const std::string& id, const char* action) {
    if (!client) return;
    // The agent's index keeps tokens distinct between agents: the first one of agent 7 is a7-1.
    std::string token = "a" + std::to_string(index) + "-" + std::to_string(++sequence);
    ++counters.invokes;
    // Inserted before the exchange, because CheckResponse looks it up while Exchange is still
    // reading. After a plain time-out it stays, so a late Response still counts as answered.
    outstanding.insert(token);
    auto m = Exchange(
        "<Invoke DeviceId='" + id + "' Action='" + action + "' Token='" + token + "'/>",
        [&](const std::string& m) {
            // Answered, or refused at once (1000, 1001).
            return IsResponse(m) ? !outstanding.count(token) : m.rfind("<GenericResponse", 0) == 0;
        });
    if (m && !IsResponse(*m)) {
        outstanding.erase(token);
        owned.clear();  // the device was unloaded (and perhaps loaded again) under it
        return;
    }
    // A device reloaded by a registry change drops the request it held: no answer, no fault.
    if (!m && client && client->PeerClosed()) Disconnect();
}

void Agent::Step() {
    // Each bound is cumulative: 25 of 100 draws invoke, the next 10 request a device, and so on;
    // the last 10 select an encoding.
    int pick = static_cast<int>(rng() % 100);
    if (pick < 25) {  // the main work: Invoke on a device it owns
        if (owned.empty()) {
            const std::string& id = RandomDevice();
            auto r = Ask("<Request DeviceId='" + id + "'/>");
            if (r && velt_e2e::ErrorCodeOf(*r) == 0) owned = id;
        }
        // Ask may have dropped the connection, hence the second look at client.
        if (!owned.empty() && client) Invoke(owned, rng() % 4 ? "Echo" : "EchoLater");
    } else if (pick < 35) {
        const std::string& id = RandomDevice();
        auto r = Ask("<Request DeviceId='" + id + "'/>");
        if (r && velt_e2e::ErrorCodeOf(*r) == 0 && owned.empty()) owned = id;
    } else if (pick < 45) {
        if (!owned.empty())
            Ask("<" + std::string(rng() % 2 ? "Register" : "Unregister") + " DeviceId='" + owned +
                "'" + (rng() % 2 ? " Events='Tick'" : "") + "/>");
    } else if (pick < 55) {
        Ask("<Status DeviceId='" + RandomDevice() + "'/>");
    } else if (pick < 60) {
        Ask(rng() % 4 ? "<Disco/>" : "<Status DeviceId='999'/>");
    } else if (pick < 65) {
        if (!owned.empty()) {
            auto r = Ask("<Release DeviceId='" + owned + "'/>");
            // Any reply ends the ownership here, even an error; without a reply, Disconnect has
            // already cleared it.
            if (r) owned.clear();
        }
    } else if (pick < 72) {  // a slow action, given up by Abort or Release
        if (!owned.empty() && client) {
            std::string id = owned;
            std::string token = "a" + std::to_string(index) + "-" + std::to_string(++sequence);
            bool release = rng() % 2;
            ++counters.invokes;
            ++counters.requests;
            if (client->Send("<Invoke DeviceId='" + id + "' Action='Slow' Token='" + token +
                             "'/>") &&
                client->Send("<" + std::string(release ? "Release" : "Abort") + " DeviceId='" + id +
                             "'/>")) {
                // Whether the device answers before it sees the cancel is a race: the token
                // stays outstanding until the connection ends. The Invoke itself is answered
                // at once only when refused.
                outstanding.insert(token);
                std::vector<std::string> replies;
                if (Barrier(replies)) {
                    // The cancel brings one reply and a refused Invoke a second, so one or two are
                    // expected.
                    if (replies.empty() || replies.size() > 2)
                        Problem(std::to_string(replies.size()) + " answers to Invoke + cancel",
                                counters.stalls);
                    // Two replies mean the Invoke was refused, so the device is forgotten as in
                    // Invoke.
                    if (release || replies.size() == 2) owned.clear();
                }
            } else {
                Disconnect();
            }
        }
    } else if (pick < 82) {
        ++counters.malformed;
        const Malformed& bad = kMalformed[rng() % (sizeof kMalformed / sizeof *kMalformed)];
        std::string text = Replace(bad.text, "{D}", RandomDevice());
        if (bad.answered) {
            Ask(text);
        } else if (!client->Send(text)) {
            Disconnect();
        } else {
            std::vector<std::string> replies;
            // Barrier shows both that nothing was answered and that the connection still serves
            // requests afterwards.
            if (Barrier(replies) && !replies.empty())
                Problem("a message that does not parse was answered: " + text, counters.misrouted);
        }
    } else if (pick < 84) {  // a message that never ends: the server drops the sender
        if (!client) return;
        ++counters.oversized;
        // 1048676 bytes without any markup. The outcome is judged by the close that follows, not
        // by the send.
        client->SendRaw(std::string((1 << 20) + 100, 'X'));
        if (!client->WaitClosed(replyTimeoutMs)) Problem("kept after 1 MiB", counters.stalls);
        Disconnect();
    } else if (pick < 90) {  // leave, sometimes with an Invoke under way
        ++counters.disconnects;
        // This token is not recorded, as the connection is dropped without reading again.
        if (!owned.empty() && client && rng() % 2)
            client->Send("<Invoke DeviceId='" + owned + "' Action='EchoLater' Token='gone'/>");
        Disconnect();
    } else {
        Ask("<Select BinaryEncoding='" + std::string(rng() % 2 ? "MIME" : "HEXA") + "'/>");
    }
}

// The deadline is checked between steps, so a step under way is finished first. Run may be called
// again: it then starts unconnected, while the random sequence, token numbers and last problem
// carry on.
void Agent::Run(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
        if (!EnsureConnected()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        Step();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    }
    Disconnect();
}

}  // namespace soak
