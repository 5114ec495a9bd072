// Row 8: messages of nearly 1 MiB of each costly shape, sent back to back by one client while
// another times Status round trips: how long the one pump takes over each (received, logged,
// parsed and answered or refused) and the server's processor time for it, what the other
// client waits meanwhile, and how much memory the server takes for them and keeps afterwards.
// Then 20 clients send the costliest refused shape in a loop while another times its Status
// round trips.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "device_server.h"
#include "load.h"
#include "scenarios.h"

namespace bench {

namespace {

// A longer message drops its sender.
const size_t kLongest = (1 << 20) - 1;
// Far above any wait of a working server (a message of attribute defaults once held the pump
// for minutes): only a broken run waits this long.
const int kAnswerMs = 600000;
// The 20 clients of the last part of the row, and how long they send.
const int kFlooders = 20;

struct Form {
    const char* id;
    const char* label;
    std::string name;
    std::string text;
    bool answered;  // a Response comes back (the others are past the parse's memory budget)
};

// head, then item(0), item(1), ... while the whole stays within kLongest, then tail.
std::string Fill(const std::string& head, const std::function<std::string(int)>& item,
                 const std::string& tail) {
    std::string m = head;
    for (int i = 0;; ++i) {
        std::string next = item(i);
        if (m.size() + next.size() + tail.size() > kLongest) break;
        m += next;
    }
    return m + tail;
}

// The costliest message the server refuses: an entity of nearly 1 MiB 99 times in the text
// of a binary Param.
std::string CostliestRefused(int id) {
    std::string refs;
    for (int i = 0; i < 99; ++i) refs += "&e;";
    return "<!DOCTYPE Invoke [<!ENTITY e '" + std::string(kLongest - 4000, 'A') + "'>]>" +
           "<Invoke DeviceId='" + std::to_string(id) + "' Action='Read'><Params><Param Name='D'>" +
           refs + "</Param></Params></Invoke>";
}

std::vector<Form> Forms(int id) {
    const std::string invoke = "<Invoke DeviceId='" + std::to_string(id) + "' Action='Read'";
    const std::string entity =
        "<!DOCTYPE Invoke [<!ENTITY e '" + std::string(kLongest - 4000, 'A') + "'>]>";
    std::vector<Form> forms;
    forms.push_back(
        {"8a", "plain 1MiB", "1 MiB Invoke, one binary Param (hex)",
         Fill(
             invoke + "><Params><Param Name='D'>",
             [](int) { return std::string("0123456789ABCDEF"); }, "</Param></Params></Invoke>"),
         true});
    {
        int count = 0;
        std::string text = Fill(
            invoke,
            [&count](int i) {
                count = i;
                return " a" + std::to_string(i) + "='x'";
            },
            "/>");
        forms.push_back({"8b", "attributes",
                         "1 MiB Invoke of " + std::to_string(count) + " attributes, no DOCTYPE",
                         text, false});
    }
    {
        std::string nested = invoke + ">";
        size_t levels = (kLongest - nested.size() - 9) / 7;
        for (size_t i = 0; i < levels; ++i) nested += "<a>";
        for (size_t i = 0; i < levels; ++i) nested += "</a>";
        forms.push_back({"8c", "nesting",
                         "1 MiB Invoke nesting " + std::to_string(levels) + " elements",
                         nested + "</Invoke>", false});
    }
    {
        std::string refs;
        for (int i = 0; i < 99; ++i) refs += " a" + std::to_string(i) + "='&e;'";
        forms.push_back({"8d", "entity attrs", "1 MiB entity in 99 attribute values",
                         entity + invoke + refs + "/>", false});
    }
    forms.push_back({"8e", "entity text", "1 MiB entity 99 times in a binary Param",
                     CostliestRefused(id), false});
    // Attribute defaults of the document type, which the XML library copies onto every
    // element: 20,000 on each of 170,000 elements; 1,000 on 100,000 elements (415 KB); one of
    // 100 KB on 10,000 elements (140 KB).
    auto defaults = [&invoke](int count, const std::string& value, size_t length) {
        std::string m = "<!DOCTYPE Invoke [<!ATTLIST x";
        for (int i = 0; i < count; ++i) m += " a" + std::to_string(i) + " CDATA '" + value + "'";
        m += ">]>" + invoke + ">";
        while (m.size() + 4 + 9 <= length) m += "<x/>";
        return m + "</Invoke>";
    };
    forms.push_back({"8h", "defaults", "1 MiB: 20,000 attribute defaults on every element",
                     defaults(20000, "v", kLongest), false});
    forms.push_back({"8i", "defaults 415K", "415 KB: 1,000 attribute defaults on 100,000 elements",
                     defaults(1000, "v", 415000), false});
    forms.push_back({"8j", "long default", "140 KB: one 100 KB default on 10,000 elements",
                     defaults(1, std::string(100000, 'v'), 140000), false});
    return forms;
}

// The whole server's processor time so far (its live threads), in seconds; 0 when unknown.
double ServerCpu(const DeviceServer& server) {
    double workers = 0, own = 0;
    return server.ThreadCpuSeconds(workers, own) ? workers + own : 0;
}

// 8k: kFlooders clients each send the costliest refused message and a Status, again and
// again, while another client times Status round trips.
bool Flood(const Options& o, DeviceServer& server, int id, const std::string& status,
           std::vector<Row>& rows, std::string& error) {
    const std::string costly = CostliestRefused(id);
    std::vector<Conn> flooders(kFlooders);
    Conn prober;
    for (Conn& c : flooders)
        if (!c.Connect(server.Port())) {
            error = "cannot connect a flooding client";
            return false;
        }
    if (!prober.Connect(server.Port())) {
        error = "cannot connect the prober";
        return false;
    }
    const auto runFor = std::chrono::seconds(o.shortRun ? 2 : 10);
    std::atomic<bool> done{false};
    std::atomic<long> messages{0};
    std::mutex failed;
    std::string floodError;
    const double cpuBefore = ServerCpu(server);
    std::vector<std::thread> threads;
    for (Conn& c : flooders)
        threads.emplace_back([&, conn = &c] {
            std::string reply;
            while (!done) {
                if (!conn->Send(costly) || !conn->Send(status) ||
                    !conn->Receive(reply, kAnswerMs) ||
                    reply.find("<Status ") == std::string::npos) {
                    std::lock_guard<std::mutex> g(failed);
                    floodError = "a flooding client got no Status answer (or another reply): " +
                                 reply.substr(0, 200);
                    return;
                }
                ++messages;
            }
        });
    std::vector<int64_t> probes;
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + runFor;
    bool ok = true;
    while (std::chrono::steady_clock::now() < end) {
        int64_t start = NowNs();
        if (!prober.Send(status) || !prober.Receive(reply, kAnswerMs) ||
            reply.find("<Status ") == std::string::npos) {
            error = "the prober's Status got no answer during the flood";
            ok = false;
            break;
        }
        probes.push_back(NowNs() - start);
    }
    done = true;
    for (std::thread& t : threads) t.join();
    const double cpu = ServerCpu(server) - cpuBefore;
    if (!ok) return false;
    if (!floodError.empty()) {
        error = floodError;
        return false;
    }
    Row r = LatencyRow("8k", "20 flooders",
                       "another client's Status while 20 clients send 8e's message in a loop",
                       probes, "-");
    char note[200];
    snprintf(note, sizeof note,
             "longest wait %.1f ms; %ld messages refused, server CPU %.1f ms per message",
             r.latency.maxUs / 1000, messages.load(),
             messages > 0 ? cpu * 1000 / static_cast<double>(messages) : 0.0);
    r.note = note;
    rows.push_back(r);
    return true;
}

}  // namespace

bool RunLongMessages(const Options& o, std::vector<Row>& rows, std::string& error) {
    DeviceServer server(o.traceLog);
    server.AddDevices("Long", 1, {{"action.Read.params", std::string("Tarjeta=00001234")}});
    if (!server.Start()) {
        error = server.Error();
        return false;
    }
    const int id = server.Id("Long1");
    const std::string status = "<Status DeviceId='" + std::to_string(id) + "'/>";
    const std::string response =
        "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + std::to_string(id) +
        "' Action='Read' Tarjeta='00001234' /></GenericResponse>";
    Conn sender, prober;
    if (!sender.Connect(server.Port()) || !prober.Connect(server.Port())) {
        error = "cannot connect to the server";
        return false;
    }
    if (!AskOk(sender, "<Request DeviceId='" + std::to_string(id) + "'/>", error)) return false;
    std::vector<Form> forms = Forms(id);
    for (const Form& f : forms)
        if (f.text.size() > kLongest) {
            error = std::string("form ") + f.id + " is too long";
            return false;
        }
    // A first round outside the figures: the server's heap grows to its working size.
    const int rounds = o.shortRun ? 1 : 10;
    const long residentBefore = server.RssKiB();
    server.ResetPeakRss();

    // The prober: one Status at a time until the sender is done.
    std::atomic<bool> done{false};
    std::vector<int64_t> probes;
    std::string probeError;
    std::thread probing([&] {
        std::string reply;
        while (!done) {
            int64_t start = NowNs();
            if (!prober.Send(status) || !prober.Receive(reply, kAnswerMs)) {
                probeError = "the prober's Status got no answer";
                return;
            }
            if (reply.find("<Status ") == std::string::npos) {
                probeError = "the prober's Status answered " + reply;
                return;
            }
            probes.push_back(NowNs() - start);
        }
    });

    // The sender: each form followed by a Status; the form is dealt with once the Status is
    // answered and the form's Response, if it has one, has come.
    std::vector<std::vector<int64_t>> handled(forms.size()), cpuNs(forms.size());
    bool ok = true;
    for (int round = 0; round < rounds + 1 && ok; ++round) {
        for (size_t i = 0; i < forms.size() && ok; ++i) {
            const double cpuBefore = ServerCpu(server);
            int64_t start = NowNs();
            if (!sender.Send(forms[i].text) || !sender.Send(status)) {
                error = "cannot send";
                ok = false;
                break;
            }
            // The device's Response may come after the Status answer.
            std::string reply;
            bool answered = false, statusAnswered = false;
            while (ok && !(statusAnswered && answered == forms[i].answered)) {
                if (!sender.Receive(reply, kAnswerMs)) {
                    error = std::string("no answer after form ") + forms[i].id;
                    ok = false;
                } else if (reply.find("<Status ") != std::string::npos && !statusAnswered) {
                    statusAnswered = true;
                } else if (reply == response && forms[i].answered && !answered) {
                    answered = true;
                } else {
                    error =
                        std::string("form ") + forms[i].id + " answered " + reply.substr(0, 200);
                    ok = false;
                }
            }
            if (ok && round > 0) {
                handled[i].push_back(NowNs() - start);
                cpuNs[i].push_back(static_cast<int64_t>((ServerCpu(server) - cpuBefore) * 1e9));
            }
        }
    }
    done = true;
    probing.join();
    if (!ok) return false;
    if (!probeError.empty()) {
        error = probeError;
        return false;
    }
    const long peakKiB = server.PeakRssKiB();
    // What is left once the messages are handled (the parser builds itself anew after each).
    // (The memory freed is given back at most once a second.)
    std::this_thread::sleep_for(std::chrono::milliseconds(o.shortRun ? 100 : 1500));
    const long residentAfter = server.RssKiB();
    if (residentBefore <= 0 || peakKiB <= 0 || residentAfter <= 0) {
        error = "cannot read the server's resident size";
        return false;
    }

    double slowestP50Us = 0;
    char note[160];
    for (size_t i = 0; i < forms.size(); ++i) {
        Row r = LatencyRow(
            forms[i].id, forms[i].label,
            forms[i].name + (forms[i].answered ? "" : " (refused: past the memory budget)"),
            handled[i], "-");
        slowestP50Us = std::max(slowestP50Us, r.latency.p50Us);
        Percentiles cpu = Summarize(cpuNs[i]);
        snprintf(note, sizeof note, "server CPU per message p50 %.1f ms, max %.1f ms",
                 cpu.p50Us / 1000, cpu.maxUs / 1000);
        r.note = note;
        rows.push_back(r);
    }
    Row probe =
        LatencyRow("8f", "Status meanwhile", "another client's Status round trips meanwhile",
                   probes, "p99 <= slowest form + 5 ms");
    probe.verdict = probe.latency.p99Us <= slowestP50Us + 5000 ? Verdict::Met : Verdict::Missed;
    snprintf(note, sizeof note, "slowest form p50 %.1f ms; longest wait %.1f ms",
             slowestP50Us / 1000, probe.latency.maxUs / 1000);
    probe.note = note;
    rows.push_back(probe);

    Row memory;
    memory.id = "8g";
    memory.kind = Kind::Memory;
    memory.name = "server's peak resident growth over the row";
    memory.value = static_cast<double>(peakKiB - residentBefore) / 1024.0;
    memory.goal = "-";
    snprintf(note, sizeof note, "resident before %.1f MiB, peak %.1f MiB, after %.1f MiB",
             residentBefore / 1024.0, peakKiB / 1024.0, residentAfter / 1024.0);
    memory.note = note;
    rows.push_back(memory);
    return Flood(o, server, id, status, rows, error);
}

}  // namespace bench
