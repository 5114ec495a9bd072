// Event subscriptions of one client on one device, and the client's per-device table.
#include "core/subscription.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/client.h"

namespace {

struct Step {
    bool registering;  // Register, else Unregister
    const char* events;
    int raised;  // 0 when nothing is raised
};

struct Probe {
    const char* event;
    bool heard;
};

struct SubscriptionCase {
    const char* title;
    std::vector<Step> steps;
    int mode;
    std::set<std::string> names;
    std::vector<Probe> probes;
};

const Step Reg(const char* events, int raised = 0) {
    return {true, events, raised};
}
const Step Unreg(const char* events, int raised = 0) {
    return {false, events, raised};
}

const std::vector<SubscriptionCase> kCases = {
    {"new subscription hears nothing", {}, Subscripcion::NONE, {}, {{"A", false}, {"", false}}},
    {"A,B then B raises 1004 and keeps A and B",
     {Reg("A,B"), Reg("B", ERR_EVENT_ALREADY_REGISTERED)},
     Subscripcion::LISTED,
     {"A", "B"},
     {{"A", true}, {"B", true}, {"C", false}}},
    {"A,B,A on a new subscription keeps A and B but leaves the mode at none",
     {Reg("A,B,A", ERR_EVENT_ALREADY_REGISTERED)},
     Subscripcion::NONE,
     {"A", "B"},
     {{"A", false}, {"B", false}}},
    {"a later successful Register makes the earlier names count",
     {Reg("A,B,A", ERR_EVENT_ALREADY_REGISTERED), Reg("C")},
     Subscripcion::LISTED,
     {"A", "B", "C"},
     {{"A", true}, {"B", true}, {"C", true}, {"D", false}}},
    {"empty list after A hears everything, Unregister of A keeps that",
     {Reg("A"), Reg(""), Unreg("A")},
     Subscripcion::ALL,
     {},
     {{"A", true}, {"anything", true}}},
    {"Unregister of the empty list silences all and keeps the names",
     {Reg("A,B"), Unreg("")},
     Subscripcion::NONE,
     {"A", "B"},
     {{"A", false}, {"B", false}}},
    {"Register of the empty list after silencing brings every event back",
     {Reg("A"), Unreg(""), Reg("")},
     Subscripcion::ALL,
     {"A"},
     {{"Z", true}}},
    {"leading comma registers the empty name",
     {Reg(",A")},
     Subscripcion::LISTED,
     {"", "A"},
     {{"", true}, {"A", true}, {"B", false}}},
    {"Unregister of a name not held raises 1003 after removing the ones before it",
     {Reg("A,B,C"), Unreg("A,X,B", ERR_EVENT_NOT_REGISTERED)},
     Subscripcion::LISTED,
     {"B", "C"},
     {{"A", false}, {"B", true}}},
    {"names are compared exactly: case and blanks count",
     {Reg("Card, Door")},
     Subscripcion::LISTED,
     {"Card", " Door"},
     {{"card", false}, {"Door", false}, {" Door", true}, {"Card", true}}},
};

TEST(HostSubscription, RegisterAndUnregisterTable) {
    for (const SubscriptionCase& c : kCases) {
        SCOPED_TRACE(c.title);
        Subscripcion s(7);
        for (const Step& step : c.steps) {
            int raised = 0;
            try {
                if (step.registering)
                    s.Register(step.events);
                else
                    s.Unregister(step.events);
            } catch (ERRCODE code) {
                raised = code;
            }
            EXPECT_EQ(step.raised, raised)
                << (step.registering ? "Register " : "Unregister ") << step.events;
        }
        EXPECT_EQ(c.mode, s.GetMode());
        EXPECT_EQ(c.names, s.Names());
        for (const Probe& p : c.probes) EXPECT_EQ(p.heard, s.IsRegistered(p.event)) << p.event;
    }
}

int Raised(const std::function<void()>& call) {
    try {
        call();
    } catch (ERRCODE code) {
        return code;
    }
    return 0;
}

TEST(HostSubscription, ClientWithoutSubscriptionRaises1001) {
    VELTClient client(-1, nullptr);
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.RegisterEvents(100, "A"); }));
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.UnregisterEvents(100, "A"); }));
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.IsSubscribed(100, "A"); }));

    client.AddSubscription(100);
    EXPECT_FALSE(client.IsSubscribed(100, "A"));
    client.RegisterEvents(100, "A");
    EXPECT_TRUE(client.IsSubscribed(100, "A"));
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.IsSubscribed(101, "A"); }));

    // A second AddSubscription keeps what the first one holds.
    client.AddSubscription(100);
    EXPECT_TRUE(client.IsSubscribed(100, "A"));
    EXPECT_EQ(ERR_EVENT_ALREADY_REGISTERED, Raised([&] { client.RegisterEvents(100, "A"); }));

    client.RemoveSubscription(100);
    EXPECT_FALSE(client.HasSubscription(100));
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.IsSubscribed(100, "A"); }));
}

}  // namespace
