// Event subscriptions of one client on one device, and the client's per-device table.
#include "core/subscription.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/client.h"

namespace {

// One call and the code it must throw. A throw does not end the case: the next steps run on the
// same subscription, which shows what a failed call leaves behind.
struct Step {
    bool registering;  // Register, else Unregister
    const char* events;
    int raised;  // 0 when nothing is raised
};

// A question put to IsRegistered once every step of the case has run.
struct Probe {
    const char* event;
    bool heard;
};

// Mode and names are expected separately because neither follows from the other: with NONE a
// subscription can hold A and B and hear neither, and with ALL it can hold no name and hear
// everything.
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

// Lists are worked through from left to right, and a name that raises stops the rest without
// undoing what came before. In "A,B,A" the second A raises after A and B are stored but before the
// mode is set, so both stay unheard until Register of C succeeds and sets LISTED. In "A,X,B" the A
// is gone, X raises and B is still held.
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
        // Each case starts from a new subscription, so its mode and names come from its own steps
        // alone.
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
            // A step that should succeed expects 0, the value raised keeps when nothing is thrown,
            // so an unexpected error fails here as well as a missing one.
            EXPECT_EQ(step.raised, raised)
                << (step.registering ? "Register " : "Unregister ") << step.events;
        }
        EXPECT_EQ(c.mode, s.GetMode());
        EXPECT_EQ(c.names, s.Names());
        for (const Probe& p : c.probes) EXPECT_EQ(p.heard, s.IsRegistered(p.event)) << p.event;
    }
}

// Turns a thrown ERRCODE into a value that can be compared, 0 when the call returns normally. An
// exception of another type is not caught and passes on to the test.
int Raised(const std::function<void()>& call) {
    try {
        call();
    } catch (ERRCODE code) {
        return code;
    }
    return 0;
}

// count names "<tag>0", "<tag>1", ... each padded with '.' to length characters (at least
// the tag and the number), joined by commas.
std::string Names(const std::string& tag, int count, size_t length = 0) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        std::string name = tag + std::to_string(i);
        // The padding makes names of a known size whatever their number: Names("x", 16, 1024)
        // gives x0 to x15 at 1024 characters each, 16384 together. The commas are not part of the
        // names and do not count.
        if (name.size() < length) name.append(length - name.size(), '.');
        // The comma goes before every name but the first. One at the start of the list would
        // register the empty name as well.
        list += (i ? "," : "") + name;
    }
    return list;
}

// The bounds of a subscription: a Register whose new names would take the set past 1024
// names or 16 KiB of characters answers 1006 and changes nothing (no name, no mode); one
// that stays within them (to the last name or byte) is taken as ever.
TEST(HostSubscription, NameBoundsTable) {
    // A bytes value of 0 means that the row gives no figure of its own; the sum over the held
    // names is compared in any case.
    struct Bounded {
        const char* title;
        std::vector<std::string> fill;                   // registered first, each must succeed
        std::vector<std::pair<std::string, int>> steps;  // Register, and the code raised
        size_t names;
        size_t bytes;
        int mode;
    };
    // Together these are exactly 1024 names. They have 3890 and 62 characters, far below 16384, so
    // the rows built on them meet the bound on the count and not the one on characters.
    const std::string k1000 = Names("a", 1000), k24 = Names("b", 24);
    // The numbers sit right at the bounds. Fifteen names of 1024 make 15360; two more of 600 would
    // make 16560, and neither is added although the first alone would fit at 15960. With 1023
    // names held, "new" takes the last place and a0 then raises 1004; x, y and z would pass the
    // bound but come after the name that raises, so they do not turn the answer into 1006.
    const std::vector<Bounded> cases = {
        {"1024 names fit, the 1025th does not",
         {k1000, k24},
         {{"c", ERR_OPERATION_FAILURE}},
         1024,
         0,
         Subscripcion::LISTED},
        {"a list passing the count adds none of its names, nor sets the mode",
         {},
         {{Names("b", 1025), ERR_OPERATION_FAILURE}},
         0,
         0,
         Subscripcion::NONE},
        {"nor adds any to names held",
         {k1000},
         {{Names("b", 25), ERR_OPERATION_FAILURE}},
         1000,
         0,
         Subscripcion::LISTED},
        {"16 KiB of characters fit, one more does not",
         {Names("x", 16, 1024)},
         {{"y", ERR_OPERATION_FAILURE}},
         16,
         16384,
         Subscripcion::LISTED},
        {"a list passing the characters adds none of its names",
         {Names("x", 15, 1024)},
         {{Names("y", 2, 600), ERR_OPERATION_FAILURE}},
         15,
         15360,
         Subscripcion::LISTED},
        {"only the names before the first one held count",
         {k1000, Names("b", 23)},
         {{"new,a0,x,y,z", ERR_EVENT_ALREADY_REGISTERED}},
         1024,
         0,
         Subscripcion::LISTED},
        {"nor those after a repeated one",
         {k1000, Names("b", 23)},
         {{"new,new,x,y,z", ERR_EVENT_ALREADY_REGISTERED}},
         1024,
         0,
         Subscripcion::LISTED},
        {"a full set still takes the empty list (every event)",
         {k1000, k24},
         {{"", 0}, {"c", ERR_OPERATION_FAILURE}},
         1024,
         0,
         Subscripcion::ALL},
    };
    for (const Bounded& c : cases) {
        SCOPED_TRACE(c.title);
        Subscripcion s(7);
        for (const std::string& f : c.fill) {
            // ASSERT ends the test when the filling fails, as the steps would then start from the
            // wrong size. The lists can run to 16 KiB, so messages show their first 40 characters.
            ASSERT_EQ(0, Raised([&] { s.Register(f.c_str()); })) << f.substr(0, 40);
        }
        // Kept for the failure message alone, to tell a mode changed by the steps from one set by
        // the filling.
        int modeBefore = s.GetMode();
        for (const auto& step : c.steps)
            EXPECT_EQ(step.second, Raised([&] { s.Register(step.first.c_str()); }))
                << step.first.substr(0, 40);
        EXPECT_EQ(c.names, s.Names().size());
        if (c.bytes) {
            EXPECT_EQ(c.bytes, s.NameBytes());
        }
        EXPECT_EQ(c.mode, s.GetMode()) << "mode before: " << modeBefore;
        // The total the subscription reports must equal the sum over the names it really holds,
        // also after a refused or half-taken list.
        size_t bytes = 0;
        for (const std::string& n : s.Names()) bytes += n.size();
        EXPECT_EQ(bytes, s.NameBytes());
    }
}

// Names given back by Unregister make room again, count and characters alike.
TEST(HostSubscription, UnregisterMakesRoom) {
    Subscripcion s(7);
    s.Register(Names("x", 16, 1024).c_str());
    EXPECT_EQ(ERR_OPERATION_FAILURE, Raised([&] { s.Register("y"); }));
    // This builds x0 with the same padding as the first of the sixteen names; names are compared
    // exactly, so a bare "x0" would not match. It frees 1024 characters, 15360 remain, and z0
    // fills the set to 16384 again.
    s.Unregister(Names("x", 1, 1024).c_str());
    EXPECT_EQ(0, Raised([&] { s.Register(Names("z", 1, 1024).c_str()); }));
    EXPECT_EQ(16384u, s.NameBytes());

    // The first half reached the bound on characters with sixteen names; this half reaches the
    // bound on the count with short ones, where removing any single name makes room for one more.
    Subscripcion t(8);
    t.Register(Names("a", 1000).c_str());
    t.Register(Names("b", 24).c_str());
    EXPECT_EQ(ERR_OPERATION_FAILURE, Raised([&] { t.Register("c"); }));
    t.Unregister("a5");
    EXPECT_EQ(0, Raised([&] { t.Register("c"); }));
    EXPECT_TRUE(t.IsRegistered("c"));
    EXPECT_FALSE(t.IsRegistered("a5"));
}

TEST(HostSubscription, ClientWithoutSubscriptionRaises1001) {
    VELTClient client(-1, nullptr);
    // Without a subscription even the question IsSubscribed throws. A plain false, as after
    // AddSubscription below, means that the subscription exists but does not hear the event.
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.RegisterEvents(100, "A"); }));
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.UnregisterEvents(100, "A"); }));
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.IsSubscribed(100, "A"); }));

    client.AddSubscription(100);
    EXPECT_FALSE(client.IsSubscribed(100, "A"));
    client.RegisterEvents(100, "A");
    EXPECT_TRUE(client.IsSubscribed(100, "A"));
    // The table is kept per device: what was registered for 100 gives 101 no entry.
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.IsSubscribed(101, "A"); }));

    // A second AddSubscription keeps what the first one holds.
    client.AddSubscription(100);
    EXPECT_TRUE(client.IsSubscribed(100, "A"));
    // The 1004 proves that A is still stored by name; an emptied subscription would have accepted
    // it again.
    EXPECT_EQ(ERR_EVENT_ALREADY_REGISTERED, Raised([&] { client.RegisterEvents(100, "A"); }));

    client.RemoveSubscription(100);
    // HasSubscription answers false where IsSubscribed throws, so it is the way to ask about a
    // device that may have no entry.
    EXPECT_FALSE(client.HasSubscription(100));
    EXPECT_EQ(ERR_NOT_REQUESTED, Raised([&] { client.IsSubscribed(100, "A"); }));
}

}  // namespace
