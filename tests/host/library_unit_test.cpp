// Proxies of one library are taken out of the driver list together.
#include "host/library_unit.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/globals.h"
#include "host/host_callbacks.h"
#include "host_env.h"
#include "velt_test_modules.h"

namespace {

class HostLibraryUnit : public ::testing::Test {
  protected:
    void SetUp() override { host_test::ResetRegistryAndLog(); }
    // Both lists are global and own the objects the tests add, so they are emptied here. This runs
    // before the fixture is destroyed, while the host that the drivers point to still exists.
    void TearDown() override {
        lstVELTClient.DeleteAll();
        lstVELTDriver.DeleteAll();
    }
    // Accepted libraries without exports: they hold their library but run nothing.
    VELTDriver* Listed(const char* name, const char* path) {
        VELTDriver* d = new VELTDriver(&host, name, path);
        EXPECT_NE(nullptr, d->Library());
        lstVELTDriver.Add(d);
        return d;
    }
    HostCallbacks host;
};

TEST_F(HostLibraryUnit, UnitIsEveryListedProxyOfTheSameLibrary) {
    VELTDriver* a1 = Listed("A1", VMOD_1110_PATH);
    VELTDriver* b = Listed("B", VMOD_112_PATH);
    VELTDriver* a2 = Listed("A2", VMOD_1110_PATH);
    // The result follows the order of the driver list, not the proxy asked about: asking for a2
    // still gives a1 first, and b between them is skipped.
    EXPECT_EQ((std::vector<VELTDriver*>{a1, a2}), LibraryUnit(a2));
    EXPECT_EQ((std::vector<VELTDriver*>{b}), LibraryUnit(b));

    // An unlisted proxy can be used to find the listed ones of its library but is not part of the
    // result. One whose library failed to load has no unit at all.
    VELTDriver unlisted(&host, "A3", VMOD_1110_PATH);
    EXPECT_EQ((std::vector<VELTDriver*>{a1, a2}), LibraryUnit(&unlisted));
    VELTDriver noLibrary(&host, "X", "/no/such/lib.so");
    EXPECT_TRUE(LibraryUnit(&noLibrary).empty());
}

TEST_F(HostLibraryUnit, LocalOwnerOfAnyMemberHoldsTheUnit) {
    VELTDriver* a1 = Listed("A1", VMOD_1110_PATH);
    VELTDriver* a2 = Listed("A2", VMOD_1110_PATH);
    VELTDriver* b = Listed("B", VMOD_112_PATH);
    sockaddr_in address{};
    // The address decides the kind of client: with one it counts as local, with null it is the
    // outbound link. No socket is needed, so the descriptor is -1.
    auto* local = new VELTClient(-1, &address);
    auto* link = new VELTClient(-1, nullptr);
    lstVELTClient.Add(local);
    lstVELTClient.Add(link);

    EXPECT_FALSE(UnitHasLocalOwner(a1));
    ASSERT_TRUE(a2->AttachOwner(link));
    EXPECT_FALSE(UnitHasLocalOwner(a1));  // the outbound link does not hold a reload
    // The local client joins the link as an owner of a2 only, yet a1 must report it too, because
    // the two share a library.
    ASSERT_TRUE(a2->AttachOwner(local));
    EXPECT_TRUE(UnitHasLocalOwner(a1));
    EXPECT_TRUE(UnitHasLocalOwner(a2));
    EXPECT_FALSE(UnitHasLocalOwner(b));
}

TEST_F(HostLibraryUnit, RemovingOneTakesOutTheWholeUnitAndItsPendingMarks) {
    VELTDriver* a1 = Listed("A1", VMOD_1110_PATH);
    VELTDriver* b = Listed("B", VMOD_112_PATH);
    VELTDriver* a2 = Listed("A2", VMOD_1110_PATH);
    sockaddr_in address{};
    auto* first = new VELTClient(-1, &address);
    auto* second = new VELTClient(-1, &address);
    lstVELTClient.Add(first);
    lstVELTClient.Add(second);
    first->AddPending(a1);
    first->AddPending(b);
    second->AddPending(a2);

    // Removal through a2 also takes a1, which sits before b in the list. The marks for both go
    // from whichever client holds them, while the first client's mark for b stays.
    EXPECT_EQ(2, RemoveLibraryUnit(a2));
    ASSERT_EQ(1, lstVELTDriver.Count());
    EXPECT_EQ(b, lstVELTDriver.Get(0));
    EXPECT_FALSE(first->IsPending(a1));
    EXPECT_TRUE(first->IsPending(b));
    EXPECT_FALSE(second->IsPending(a2));

    // This proxy shares its library with b, which is listed. LibraryUnit would find b through it,
    // but removal must not, so b stays.
    VELTDriver unlisted(&host, "C", VMOD_112_PATH);
    EXPECT_EQ(0, RemoveLibraryUnit(&unlisted));  // not listed: nothing happens
    EXPECT_EQ(1, lstVELTDriver.Count());
}

}  // namespace
