// Parameters, the locked pointer list and the sharing list.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "velt/parameter.h"

namespace {

using Journal = std::vector<std::string>;

// Element that writes its tag into a journal when it is destroyed. A copy made by
// assignment carries the tag with a "'" added, so copies can be told from originals.
struct Tracked : WObjReferenciable {
    // An element built this way has no journal and stays silent when destroyed, until an
    // assignment gives it one.
    Tracked() = default;
    Tracked(Journal* j, std::string t) : journal(j), tag(std::move(t)) {}
    // The base class part is not assigned, so the target keeps its own reference count whatever
    // the source's count is.
    Tracked& operator=(const Tracked& o) {
        journal = o.journal;
        tag = o.tag + "'";
        return *this;
    }
    ~Tracked() override {
        if (journal) journal->push_back(tag);
    }
    Journal* journal = nullptr;
    std::string tag;
};

// The stored length is used instead of a search for the NUL, so the terminator of a text parameter
// and any zero bytes in a binary one take part in comparisons.
std::string Value(const PARAMETER& p) {
    return std::string(p.data, p.length);
}

}  // namespace

TEST(Parameter, ConstructorsSetTypeLengthAndValue) {
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    struct Case {
        const char* what;
        PARAMETER p;
        int type;
        int length;
        std::string value;
    };
    // A text parameter counts its terminator, so "abc" has length 4 and "" has length 1. A binary
    // one has exactly the length given, and its type is 1 instead of 0.
    Case cases[] = {
        {"text", PARAMETER("Tarjeta", "abc"), 0, 4, std::string("abc", 4)},
        {"empty text", PARAMETER("T", ""), 0, 1, std::string("", 1)},
        {"binary", PARAMETER("B", bytes, 3), 1, 3, std::string("\x00\xAB\xFF", 3)},
        {"empty binary", PARAMETER("B", bytes, 0), 1, 0, ""},
        {"default", PARAMETER(), 0, 0, ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.type, c.p.type) << c.what;
        EXPECT_EQ(c.length, c.p.length) << c.what;
        EXPECT_EQ(c.value, Value(c.p)) << c.what;
        EXPECT_EQ(c.type != 0, c.p.IsBinary()) << c.what;
        EXPECT_EQ(0, c.p.RefCount()) << c.what;
    }
    // Length 0 means no buffer at all: data is null both for the empty binary value and for the
    // default object. The empty text still owns one byte, its NUL.
    EXPECT_EQ(nullptr, cases[3].p.data);
    EXPECT_EQ(nullptr, cases[4].p.data);
    EXPECT_STREQ("", cases[4].p.name);
}

TEST(Parameter, CopiesOwnTheirBuffersAndSelfAssignmentKeepsTheValue) {
    PARAMETER a("Name", "first");
    PARAMETER b(a);
    EXPECT_NE(a.data, b.data);
    EXPECT_EQ(Value(a), Value(b));
    PARAMETER c("Other", "\x01\x02", 2);
    // The target starts out binary, so this also checks that type and name are replaced along with
    // the value.
    c = a;
    EXPECT_STREQ("Name", c.name);
    EXPECT_EQ(0, c.type);
    EXPECT_EQ(Value(a), Value(c));
    EXPECT_NE(a.data, c.data);
    const char* before = c.data;
    // This assigns the object to itself. An assignment that freed the old buffer before copying
    // would read freed memory here; the unchanged pointer shows that the buffer was left in place.
    c = *&c;
    EXPECT_EQ(before, c.data);
    EXPECT_EQ(std::string("first", 6), Value(c));
}

TEST(Parameter, NamesLongerThan63CharactersAreCut) {
    std::string name(100, 'n');
    PARAMETER p(name.c_str(), "v");
    EXPECT_EQ(std::string(63, 'n'), p.name);
    VECTOR_PARAMETERS none;
    ACTION a(name.c_str(), none);
    EXPECT_EQ(std::string(63, 'n'), a.name);
    // The boundary case: exactly 63 characters fit and nothing is cut.
    PARAMETER exact(std::string(63, 'x').c_str(), "v");
    EXPECT_EQ(std::string(63, 'x'), exact.name);
}

TEST(Lst, FullListIgnoresFurtherAdditions) {
    // The journal is declared before the list so that it is destroyed after it; the elements write
    // into it from their destructors.
    Journal j;
    LST<Tracked, 3> list;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.Add(new Tracked(&j, std::to_string(i))));
    // This object lives on the stack. Had the full list kept it, the list would later delete
    // memory that never came from new.
    Tracked extra(&j, "extra");
    EXPECT_FALSE(list.Add(&extra));
    EXPECT_EQ(3, list.Count());
    for (int i = 0; i < 3; ++i) EXPECT_NE(&extra, list.Get(i));
}

TEST(Lst, RemoveKeepsOrderAndDeletesOnlyWhatItHeld) {
    Journal j;
    LST<Tracked, 5> list;
    Tracked* a = new Tracked(&j, "a");
    Tracked* b = new Tracked(&j, "b");
    Tracked* c = new Tracked(&j, "c");
    list.Add(a);
    list.Add(b);
    list.Add(c);

    auto stranger = std::make_unique<Tracked>(&j, "stranger");
    list.Remove(stranger.get());  // not held: nothing changes, nothing is deleted
    EXPECT_EQ(3, list.Count());
    EXPECT_TRUE(j.empty());

    // Remove deletes the element and closes the gap: c moves from slot 2 to slot 1, and slot 2
    // then reads as null, just like the index -1.
    list.Remove(b);
    EXPECT_EQ(Journal{"b"}, j);
    ASSERT_EQ(2, list.Count());
    EXPECT_EQ(a, list.Get(0));
    EXPECT_EQ(c, list.Get(1));
    EXPECT_EQ(nullptr, list.Get(2));
    EXPECT_EQ(nullptr, list.Get(-1));
    // The stranger still belongs to its unique_ptr, so its tag reaches the journal only now.
    stranger.reset();
    EXPECT_EQ((Journal{"b", "stranger"}), j);
}

TEST(Lst, DeleteAllAndDestructorDeleteFromTheLastSlot) {
    Journal j;
    {
        // The inner scope ends the list's life before the last check. DeleteAll leaves the list
        // usable, so d and e can be added afterwards and are left for the destructor to delete.
        LST<Tracked, 5> list;
        for (const char* t : {"a", "b", "c"}) list.Add(new Tracked(&j, t));
        list.DeleteAll();
        EXPECT_EQ(0, list.Count());
        EXPECT_EQ((Journal{"c", "b", "a"}), j);
        j.clear();
        for (const char* t : {"d", "e"}) list.Add(new Tracked(&j, t));
    }
    EXPECT_EQ((Journal{"e", "d"}), j);
}

TEST(Lst, IsLockableAcrossSeveralCalls) {
    Journal j;
    LST<Tracked, 4> list;
    // The guard calls lock and unlock on the list itself, which lets a caller hold it over several
    // calls. Add and Count then run on the thread that already owns the lock. The guard is
    // declared after the list, so it unlocks before the list is destroyed.
    std::lock_guard<LST<Tracked, 4>> hold(list);
    EXPECT_TRUE(list.Add(new Tracked(&j, "a")));  // the lock is recursive
    EXPECT_EQ(1, list.Count());
}

TEST(Lst, FindIfGivesTheFirstElementThatMatches) {
    Journal j;
    LST<Tracked, 4> list;
    Tracked* a = new Tracked(&j, "a");
    Tracked* b1 = new Tracked(&j, "b");
    Tracked* b2 = new Tracked(&j, "b");
    for (Tracked* t : {a, b1, b2}) list.Add(t);
    // Builds a predicate that compares an element's tag with the given name by content, not by
    // pointer.
    auto named = [](const char* name) { return [name](Tracked* t) { return t->tag == name; }; };
    EXPECT_EQ(b1, list.FindIf(named("b")));
    EXPECT_EQ(a, list.FindIf(named("a")));
    EXPECT_EQ(nullptr, list.FindIf(named("z")));
    // With b1 gone, the search has to go on to the second element tagged "b".
    list.Remove(b1);
    EXPECT_EQ(b2, list.FindIf(named("b")));
}

TEST(LstRef, AddingACallersObjectStoresAHeapCopy) {
    Journal j;
    LSTRef<Tracked, 4> list;
    {
        Tracked onStack(&j, "p");
        EXPECT_TRUE(list.Add(&onStack));
        // The caller's object has count 0 before and after: the list counts its own copy, which
        // starts at 1.
        EXPECT_EQ(0, onStack.RefCount());
        ASSERT_NE(&onStack, list.Get(0));
    }
    EXPECT_EQ(Journal{"p"}, j);  // only the caller's object died
    EXPECT_EQ("p'", list.Get(0)->tag);
    EXPECT_EQ(1, list.Get(0)->RefCount());
}

TEST(LstRef, StackParameterCopyOutlivesTheOriginal) {
    VECTOR_PARAMETERS list;
    {
        PARAMETER p("Tarjeta", "0042");
        list.Add(&p);
    }
    ASSERT_EQ(1, list.Count());
    EXPECT_STREQ("Tarjeta", list.Get(0)->name);
    // The stored NUL lets the data of a text parameter be read as a C string.
    EXPECT_STREQ("0042", list.Get(0)->data);
    EXPECT_EQ(list.Get(0), list.Find("Tarjeta"));
    EXPECT_EQ(nullptr, list.Find("Other"));
}

TEST(LstRef, FullParameterListTakesNeitherCopyNorShare) {
    VECTOR_PARAMETERS full;
    // VECTOR_PARAMETERS holds 40 elements. Each p dies at the end of its round, so the list keeps
    // copies named P0 to P39.
    for (int i = 0; i < 40; ++i) {
        PARAMETER p(("P" + std::to_string(i)).c_str(), "v");
        EXPECT_TRUE(full.Add(&p)) << i;
    }
    PARAMETER loose("Extra", "v");
    EXPECT_FALSE(full.Add(&loose));
    EXPECT_EQ(0, loose.RefCount());

    VECTOR_PARAMETERS other;
    PARAMETER q("Shared", "v");
    other.Add(&q);
    PARAMETER* shared = other.Get(0);
    EXPECT_FALSE(full.Add(shared));
    // A refused share must not leave a count behind. At 2, the element would outlive its only
    // list, because clearing that list would bring it down to 1 and not to 0.
    EXPECT_EQ(1, shared->RefCount());
    EXPECT_EQ(40, full.Count());
    EXPECT_STREQ("P39", full.Get(39)->name);
}

TEST(LstRef, SharedElementDiesWithTheLastList) {
    Journal j;
    auto first = std::make_unique<LSTRef<Tracked, 4>>();
    LSTRef<Tracked, 4> second;
    Tracked seed(&j, "x");
    first->Add(&seed);
    Tracked* held = first->Get(0);
    // An element that a list already holds is taken as it is and its count rises from 1 to 2,
    // unlike the seed on the stack, which was copied.
    EXPECT_TRUE(second.Add(held));
    EXPECT_EQ(held, second.Get(0));  // shared, not copied
    EXPECT_EQ(2, held->RefCount());

    // The count goes from 2 to 1, so nothing is deleted yet. Destroying the emptied first list
    // must not release the element a second time; only the second list's Clear brings it to 0.
    first->Clear();
    EXPECT_TRUE(j.empty());
    EXPECT_EQ(1, held->RefCount());
    first.reset();
    second.Clear();
    EXPECT_EQ(Journal{"x'"}, j);
    EXPECT_EQ(0, second.Count());
}

TEST(LstRef, AssignmentSharesAndSelfAssignmentKeepsCounts) {
    Journal j;
    LSTRef<Tracked, 4> a;
    for (const char* t : {"1", "2", "3"}) {
        Tracked e(&j, t);
        a.Add(&e);
    }
    // Drops the tags "1", "2" and "3" that the loop's stack objects wrote as they died, so the
    // journal now shows only what happens to the copies.
    j.clear();
    // Self-assignment: releasing the list's elements first would take their counts from 1 to 0 and
    // delete them before they could be shared again.
    a = *&a;
    ASSERT_EQ(3, a.Count());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, a.Get(i)->RefCount());
    EXPECT_TRUE(j.empty());

    LSTRef<Tracked, 4> b;
    Tracked old(&j, "old");
    b.Add(&old);
    b = a;  // b's own element is released (and dies), a's are shared
    EXPECT_EQ(Journal{"old'"}, j);
    ASSERT_EQ(3, b.Count());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.Get(i), b.Get(i));
        EXPECT_EQ(2, a.Get(i)->RefCount());
    }
    j.clear();
    // Each count falls from 2 to 1, so the elements live on in b until its own Clear.
    a.Clear();
    EXPECT_TRUE(j.empty());
    b.Clear();
    EXPECT_EQ((Journal{"3'", "2'", "1'"}), j);  // last slot first
}

TEST(Action, SharesItsParametersAndReleasesThemWhenDestroyed) {
    VECTOR_PARAMETERS params;
    PARAMETER p("Sincro", "0");
    params.Add(&p);
    // This pointer stays valid after the action is gone, because params still holds its share.
    PARAMETER* held = params.Get(0);
    {
        ACTION action("Read", params);
        EXPECT_STREQ("Read", action.name);
        EXPECT_EQ(held, action.params.Get(0));
        // One share belongs to params and one to the action. The action's destructor gives back
        // only its own, which leaves 1.
        EXPECT_EQ(2, held->RefCount());
    }
    EXPECT_EQ(1, held->RefCount());
    ACTION empty;
    EXPECT_STREQ("", empty.name);
    EXPECT_EQ(0, empty.params.Count());
}
