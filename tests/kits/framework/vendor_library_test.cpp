// Loading a maker's library: the own folder (here the test program's), the system's
// search (here this program's run path), entry points bound by name.
#include "vendor_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using OriginFn = int (*)();
using OpenFn = int (*)();
using ReadFn = int (*)(int);
using CloseFn = int (*)();

// Cuts at the last slash. A path without one comes back whole, because rfind then gives npos.
std::string Folder(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// The stand-in's three entry points, bound in this order.
struct ProbeApi {
    // The pointers start null, so a test can tell an entry point that was never bound.
    OpenFn open = nullptr;
    ReadFn read = nullptr;
    CloseFn close = nullptr;

    // The order of the pairs matters: binding stops at the first name the library lacks, and the
    // pointers after it are left null.
    bool BindAll(VendorLibrary& lib) {
        return lib.BindAll({{"probe_open", open}, {"probe_read", read}, {"probe_close", close}});
    }
};

// Tells which copy was loaded by calling it: 1 for the own folder's, 2 for the system search's, -1
// if the entry point cannot be bound.
int Origin(VendorLibrary& lib) {
    OriginFn origin = nullptr;
    if (!lib.Bind("probe_origin", origin)) return -1;
    return origin();
}

TEST(VendorLibrary, OwnFolderComesFirst) {
    VendorLibrary lib;
    ASSERT_TRUE(lib.Open("libvlt_probe.so", VendorSearch::OwnFolderThenSystem)) << lib.Error();
    EXPECT_EQ(Origin(lib), 1);
    EXPECT_EQ(lib.Path(), std::string(OWN_FOLDER) + "/libvlt_probe.so");
    EXPECT_EQ(lib.Error(), "");
}

TEST(VendorLibrary, SystemSearchWhenNotInOwnFolder) {
    VendorLibrary lib;
    ASSERT_TRUE(lib.Open("libvlt_sysonly.so", VendorSearch::OwnFolderThenSystem)) << lib.Error();
    EXPECT_EQ(Origin(lib), 2);
    EXPECT_EQ(Folder(lib.Path()), SYSTEM_FOLDER);

    // The same name fails when only the own folder is allowed, which shows that the load above
    // came from the system search. The error must give the full path that was tried.
    VendorLibrary own;
    EXPECT_FALSE(own.Open("libvlt_sysonly.so", VendorSearch::OwnFolderOnly));
    EXPECT_FALSE(own.IsOpen());
    EXPECT_NE(own.Error().find(std::string(OWN_FOLDER) + "/libvlt_sysonly.so"), std::string::npos)
        << own.Error();
}

TEST(VendorLibrary, BrokenCopyInOwnFolderIsNotPassedOver) {
    // The own folder holds a file of that name that is no library; the good copy in the
    // system's search is not taken instead.
    VendorLibrary lib;
    EXPECT_FALSE(lib.Open("libvlt_broken.so", VendorSearch::OwnFolderThenSystem));
    EXPECT_NE(lib.Error().find(std::string(OWN_FOLDER) + "/libvlt_broken.so"), std::string::npos)
        << lib.Error();
}

TEST(VendorLibrary, AbsentEverywhere) {
    VendorLibrary lib;
    EXPECT_FALSE(lib.Open("libvlt_absent.so", VendorSearch::OwnFolderThenSystem));
    EXPECT_NE(lib.Error().find("libvlt_absent.so"), std::string::npos) << lib.Error();
    EXPECT_EQ(lib.Path(), "");
    // Starts as a non-null dummy that is never called, so the null below proves that a failed Bind
    // clears the pointer.
    OpenFn open = reinterpret_cast<OpenFn>(1);
    EXPECT_FALSE(lib.Bind("probe_open", open));
    EXPECT_EQ(open, nullptr);
}

// The short library has probe_open but neither probe_read nor probe_close. The error names just
// probe_read, the first one missing, and probe_open stays bound and callable although BindAll as a
// whole failed.
TEST(VendorLibrary, BindAllNamesTheFirstMissingEntryPoint) {
    VendorLibrary lib;
    ASSERT_TRUE(lib.Open("libvlt_probe_short.so", VendorSearch::OwnFolderOnly)) << lib.Error();
    ProbeApi api;
    EXPECT_FALSE(api.BindAll(lib));
    EXPECT_NE(lib.Error().find("probe_read"), std::string::npos) << lib.Error();
    EXPECT_EQ(lib.Error().find("probe_close"), std::string::npos) << lib.Error();
    ASSERT_NE(api.open, nullptr);
    EXPECT_EQ(api.open(), 1);
    EXPECT_EQ(api.read, nullptr);
    EXPECT_EQ(api.close, nullptr);

    // A later failure must show up in the error text, which did not mention probe_close until now.
    EXPECT_FALSE(lib.Bind("probe_close", api.close));
    EXPECT_NE(lib.Error().find("probe_close"), std::string::npos) << lib.Error();
}

TEST(VendorLibrary, BindAllOnACompleteLibrary) {
    VendorLibrary lib;
    ASSERT_TRUE(lib.Open("libvlt_probe.so", VendorSearch::OwnFolderOnly)) << lib.Error();
    ProbeApi api;
    ASSERT_TRUE(api.BindAll(lib)) << lib.Error();
    EXPECT_EQ(api.read(21), 42);
    EXPECT_EQ(api.close(), 0);
    EXPECT_EQ(lib.Error(), "");
}

TEST(VendorLibrary, ReopenReplacesTheLibrary) {
    VendorLibrary lib;
    ASSERT_TRUE(lib.Open("libvlt_probe.so", VendorSearch::OwnFolderOnly));
    // Opened without a Close in between: the origin changes to 2, so later binds go to the new
    // library.
    ASSERT_TRUE(lib.Open("libvlt_sysonly.so", VendorSearch::OwnFolderThenSystem));
    EXPECT_EQ(Origin(lib), 2);
    lib.Close();
    EXPECT_FALSE(lib.IsOpen());
    EXPECT_EQ(lib.Path(), "");
}

}  // namespace
