// The proxy's loading steps on libraries that carry a version block but no plug-in exports,
// and its owner slots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/client.h"
#include "host/host_callbacks.h"
#include "host/velt_driver.h"
#include "host_env.h"
#include "velt_test_modules.h"

namespace {

using host_test::ReadLog;

// The host object is a member, so it outlives the proxies, which are locals of the test bodies and
// keep using it through the pointer they are given.
class HostProxyLoad : public ::testing::Test {
  protected:
    void SetUp() override { host_test::ResetRegistryAndLog(); }
    HostCallbacks host;
};

TEST(HostVersionCheck, ComparesNumbersNotCharacters) {
    struct {
        const char* version;
        bool accepted;
    } cases[] = {
        {"1.1.2", true},    {"1.1.3", true},      {"1.2", true},        {"2.0.0.0", true},
        {"1.10.0.0", true}, {"1.1.10", true},     {"1.1.10.0", true},   {"1.1.2.0", true},
        {"1.2.0.0", true},  {"1.1.1", false},     {"1.1", false},       {"", false},
        {"0.0.0.0", false}, {"1.1.1.9", false},   {"1.0.99.99", false}, {"abc", false},
        {"1..2", false},    {"1.1.2.0.1", false}, {"1.1.x", false},     {"1 .1 .2", true},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.accepted, VELTDriver::VersionAccepted(c.version)) << "'" << c.version << "'";
    EXPECT_FALSE(VELTDriver::VersionAccepted(nullptr));
}

TEST_F(HostProxyLoad, MissingLibraryIsLoggedAndNotReady) {
    VELTDriver proxy(&host, "Dev1", "/no/such/folder/libnothing.so");
    EXPECT_FALSE(proxy.Ready());
    EXPECT_EQ(nullptr, proxy.Library());
    std::string log = ReadLog();
    // The log line is checked in two pieces, which leaves open what stands between the slash and
    // the blank before "Dispositivo".
    EXPECT_NE(std::string::npos, log.find("]>Error: 0/"));
    EXPECT_NE(std::string::npos,
              log.find(" Dispositivo Dev1 no se pudo cargar. DLL: /no/such/folder/libnothing.so "
                       "no encontrada\r\n"));
}

TEST_F(HostProxyLoad, OldOrUnversionedLibrariesAreRefused) {
    struct {
        const char* path;
        const char* version;
    } cases[] = {{VMOD_111_PATH, "1.1.1.0"}, {VMOD_NOBLOCK_PATH, "0.0.0.0"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        // SetUp runs once for the whole test, so the log is emptied here for each row; otherwise
        // the second row's failure output would carry the first row's lines.
        host_test::ResetRegistryAndLog();
        VELTDriver proxy(&host, "Old", c.path);
        EXPECT_FALSE(proxy.Ready());
        EXPECT_EQ(nullptr, proxy.Library());  // released at once
        std::string expected = std::string("Error: Version de dispositivo obsoleta (Old ") +
                               c.version + "). DLL: " + c.path + " no usada\r\n";
        EXPECT_NE(std::string::npos, ReadLog().find(expected)) << ReadLog();
    }
}

TEST_F(HostProxyLoad, AcceptedLibraryWithoutExportsReportsTheFirstMissingOne) {
    // 1.1.10 is newer than 1.1.2 although its text sorts below it.
    VELTDriver proxy(&host, "New", VMOD_1110_PATH);
    EXPECT_FALSE(proxy.Ready());
    // Unlike a library refused for its version, one that passes that check and then lacks an
    // export stays loaded, so a non-null Library() does not mean Ready().
    EXPECT_NE(nullptr, proxy.Library());  // kept until the proxy goes
    // \xF3 is the single Latin-1 byte of the accented o, so the log is compared in that encoding
    // and not in UTF-8. The escape ends at the n because n is no hex digit.
    std::string expected = std::string(
                               "Dispositivo New no se pudo cargar. Funci\xF3n: "
                               "void getInfo(VECTOR_PARAMETERS &info) no encontrada en ") +
                           VMOD_1110_PATH + "\r\n";
    EXPECT_NE(std::string::npos, ReadLog().find(expected)) << ReadLog();
    // No id is handed out to a device that was never initialised.
    int id = 0;
    EXPECT_FALSE(host.getInt(nullptr, "NEXT_ID", &id));
}

TEST_F(HostProxyLoad, SameFileSharesOneLibraryIdentity) {
    std::string link = host_test::TempDir() + "/libalias.so";
    // create_symlink throws when the name exists, so a link left by an earlier run has to go
    // first.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(VMOD_1110_PATH, link);
    // All three proxies are alive together, so the pointers compared below belong to libraries
    // loaded at the same time and not to an address used twice.
    VELTDriver a(&host, "A", VMOD_1110_PATH);
    VELTDriver b(&host, "B", link.c_str());
    VELTDriver c(&host, "C", VMOD_112_PATH);
    EXPECT_NE(nullptr, a.Library());
    EXPECT_EQ(a.Library(), b.Library());
    EXPECT_NE(a.Library(), c.Library());
}

TEST_F(HostProxyLoad, BareFileNameIsTakenFromTheCurrentFolderFirst) {
    std::string folder = host_test::TempDir() + "/bare";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(VMOD_1110_PATH, folder + "/libvmodbare.so",
                               std::filesystem::copy_options::overwrite_existing);
    std::string before = std::filesystem::current_path();
    ASSERT_EQ(0, chdir(folder.c_str()));
    {
        // The inner block ends this proxy, and with it its hold on the library, before the second
        // lookup of the same bare name.
        VELTDriver proxy(&host, "Bare", "libvmodbare.so");
        // EXPECT and not ASSERT: the test must go on to the chdir back, since the current folder
        // belongs to the whole process and to the tests that follow.
        EXPECT_NE(nullptr, proxy.Library());
    }
    ASSERT_EQ(0, chdir(before.c_str()));
    VELTDriver elsewhere(&host, "Bare", "libvmodbare.so");  // not in the system's search
    EXPECT_EQ(nullptr, elsewhere.Library());
}

// --- owner slots ---------------------------------------------------------------------------

TEST_F(HostProxyLoad, OwnerSlots) {
    // The path does not exist, so no library is loaded: the owner slots work on a proxy that is
    // not ready.
    VELTDriver proxy(&host, "Owned", "/no/such/libowned.so");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The clients with an address compete for the local slot. The one built with a null address is
    // the link, which has a slot of its own.
    VELTClient a(-1, &address), b(-1, &address), link(-1, nullptr);
    VELTClient* all = VELTDriver::AllClients();

    EXPECT_EQ(nullptr, proxy.GetOwner());
    EXPECT_FALSE(proxy.IsOwner(all));
    EXPECT_FALSE(proxy.DetachOwner(&a));

    EXPECT_TRUE(proxy.AttachOwner(&a));
    EXPECT_FALSE(proxy.AttachOwner(&a));  // a second attach by the owner
    EXPECT_FALSE(proxy.AttachOwner(&b));  // the local slot is taken
    EXPECT_TRUE(proxy.IsOwner(&a));
    EXPECT_FALSE(proxy.IsOwner(&b));
    // Asked about the AllClients pointer, IsOwner tells whether a local owner exists, whichever
    // client that is.
    EXPECT_TRUE(proxy.IsOwner(all));

    EXPECT_TRUE(proxy.AttachOwner(&link));  // the link shares a locally owned device
    EXPECT_FALSE(proxy.AttachOwner(&link));
    EXPECT_EQ(&a, proxy.GetOwner());  // the local owner comes first
    EXPECT_TRUE(proxy.IsOwner(&link));

    EXPECT_FALSE(proxy.DetachOwner(&b));
    EXPECT_TRUE(proxy.DetachOwner(&a));
    EXPECT_EQ(&link, proxy.GetOwner());
    EXPECT_FALSE(proxy.IsOwner(all));  // only the link owns it now
    EXPECT_TRUE(proxy.IsOwner(&link));
    EXPECT_FALSE(proxy.HasLocalOwner());

    // The slots do not depend on the order of attaching: a local client can join a device that the
    // link already holds, and stays when the link leaves.
    EXPECT_TRUE(proxy.AttachOwner(&b));
    EXPECT_TRUE(proxy.DetachOwner(&link));
    EXPECT_EQ(&b, proxy.GetOwner());
    EXPECT_TRUE(proxy.DetachOwner(&b));
    EXPECT_EQ(nullptr, proxy.GetOwner());
    // Both slots are empty here, so the refusal is due to the null pointer and not to a taken
    // slot.
    EXPECT_FALSE(proxy.AttachOwner(nullptr));
}

}  // namespace
