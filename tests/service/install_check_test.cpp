// The install's trust check on real folders, files and links in a temporary folder, which the
// check takes as trusted with the folders above it (this test's user standing for root).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/trusted_path.h"

namespace {

class InstallCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a literal pointer, since mkdtemp writes the name it chose over the X's.
        char dir[] = "/tmp/velt-trust-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        SetTrustForTests(getuid(), root);
    }
    void TearDown() override {
        // The trust setting outlives the fixture, so it is put back here; otherwise a later test
        // in the same process would inherit it.
        SetTrustForTests(0, "");
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
    // Creates a folder or a one-byte file below root and returns its full path; the parent must
    // have been made before. Failures are only EXPECTed, because ASSERT cannot be used in a
    // function that returns a value.
    std::string Make(const std::string& name, mode_t mode, bool folder) {
        std::string path = root + "/" + name;
        if (folder) {
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        } else {
            std::ofstream(path) << "x";
        }
        // The mode is set by chmod because the umask cuts the one given at creation: with umask
        // 022 a folder asked for as 0777 would come out as 0755, and the cases about writable
        // folders would test nothing.
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
        return path;
    }
    // The target is stored as text and need not exist yet, which is what lets loop-a be made
    // before loop-b. A relative target is resolved from the folder that holds the link.
    void Link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
    }
    std::string root;
};

TEST_F(InstallCheck, EveryFolderOnTheWayAndEveryLinkFollowed) {
    Make("good", 0755, true);
    Make("good/bin", 0755, true);
    Make("good/bin/veltdriver", 0755, false);
    Make("good/bin/open-program", 0757, false);
    Make("good/registry.reg", 0600, false);
    Make("open", 0777, true);
    // The folder itself has a good mode; only the open folder above it gives a reason to refuse
    // it.
    Make("open/home", 0755, true);
    // Closed to others but writable by the group, which is enough for a refusal.
    Make("shared", 0770, true);
    // The sticky bit keeps users from removing each other's files but not from adding new ones, so
    // it does not excuse the write bits.
    Make("sticky", 01777, true);
    Make("open/registry.reg", 0600, false);
    Link("good", "to-good");                // relative, inside a trusted folder
    Link(root + "/open/home", "to-open");   // absolute, into a world-writable folder
    Link("good/../open/home", "via-dots");  // through ".." into a world-writable folder
    Link("loop-b", "loop-a");
    Link("loop-a", "loop-b");
    Make("good/inner-link-folder", 0755, true);
    // Resolved from good/inner-link-folder, the first ".." gives good, the second root, so "up" is
    // root/open and "up/home" passes through the writable folder.
    Link("../../open", "good/inner-link-folder/up");  // a link inside a good folder

    const std::string g = root + "/good";
    const std::string open = root + "/open";
    // The reason names the place where the walk stopped, not the path asked about: open/home is
    // refused with the path of open. The kinds ending in OrMissing accept a path that is not
    // there, even with its folder missing, but the existing folders above it are still judged, as
    // open/new/registry.reg shows.
    const struct {
        std::string path;
        TrustedKind kind;
        std::string reason;  // "" when trusted
    } cases[] = {
        {g, TrustedKind::Folder, ""},
        {g + "/", TrustedKind::Folder, ""},
        {g + "/bin/veltdriver", TrustedKind::Program, ""},
        {g + "/bin/./veltdriver", TrustedKind::Program, ""},
        {g + "/registry.reg", TrustedKind::FileOrMissing, ""},
        {g + "/missing.reg", TrustedKind::FileOrMissing, ""},
        {g + "/missing/registry.reg", TrustedKind::FileOrMissing, ""},
        {g + "/ports", TrustedKind::FolderOrMissing, ""},
        {root + "/to-good/bin/veltdriver", TrustedKind::Program, ""},
        {g + "/bin/open-program", TrustedKind::Program,
         g + "/bin/open-program: writable by users other than root"},
        {open + "/home", TrustedKind::Folder, open + ": writable by users other than root"},
        {open, TrustedKind::Folder, open + ": writable by users other than root"},
        {root + "/shared", TrustedKind::Folder,
         root + "/shared: writable by users other than root"},
        {root + "/sticky", TrustedKind::Folder,
         root + "/sticky: writable by users other than root"},
        {open + "/registry.reg", TrustedKind::FileOrMissing,
         open + ": writable by users other than root"},
        {open + "/new/registry.reg", TrustedKind::FileOrMissing,
         open + ": writable by users other than root"},
        {root + "/to-open", TrustedKind::Folder, open + ": writable by users other than root"},
        {root + "/via-dots", TrustedKind::Folder, open + ": writable by users other than root"},
        {g + "/inner-link-folder/up/home", TrustedKind::Folder,
         open + ": writable by users other than root"},
        {g + "/none", TrustedKind::Folder, g + "/none: No such file or directory"},
        {g + "/none/veltdriver", TrustedKind::Program, g + "/none: No such file or directory"},
        {g + "/registry.reg", TrustedKind::Folder, g + "/registry.reg: not a folder"},
        {g + "/bin", TrustedKind::Program, g + "/bin: not a regular file"},
        {g + "/bin", TrustedKind::FileOrMissing, g + "/bin: not a regular file"},
        {g + "/registry.reg/x", TrustedKind::FileOrMissing, g + "/registry.reg: not a folder"},
        {root + "/loop-a", TrustedKind::Folder, root + "/loop-a: too many symbolic links"},
        {"relative/home", TrustedKind::Folder, "relative/home: not an absolute path"},
        {"", TrustedKind::Folder, ": not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(UntrustedReason(c.path, c.kind), c.reason);
    }
}

TEST_F(InstallCheck, TheOwnerMustBeRoot) {
    std::string home = root + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    // The uid after this user's now stands for root, so the folder just made has the wrong owner.
    // Its mode, 0755 or tighter, gives no other reason for a refusal.
    SetTrustForTests(getuid() + 1, root);
    EXPECT_EQ(UntrustedReason(home, TrustedKind::Folder),
              home + ": owned by uid " + std::to_string(getuid()) + ", not by root");
}

// Without the tests' trust, the folders above are checked too: /tmp is writable by everyone.
TEST_F(InstallCheck, WithoutTheTestsTrustTheTemporaryFolderIsRefused) {
    struct stat st;
    ASSERT_EQ(stat("/tmp", &st), 0);
    if ((st.st_mode & S_IWOTH) == 0) GTEST_SKIP() << "/tmp is not writable by others here";
    SetTrustForTests(0, "");
    // The folder from mkdtemp is private to this user, but /tmp comes before it on the way and is
    // named instead. Where /tmp belongs to another uid than 0, the owner is reported although the
    // mode is wrong as well: the owner is judged first.
    EXPECT_EQ(UntrustedReason(root, TrustedKind::Folder),
              st.st_uid == 0 ? "/tmp: writable by users other than root"
                             : "/tmp: owned by uid " + std::to_string(st.st_uid) + ", not by root");
    // Root's own folders are taken as they are.
    ASSERT_EQ(stat("/", &st), 0);
    // 022 is the write bit of the group and of others. In some environments "/" belongs to another
    // user or is writable, and then nothing is expected of it.
    if (st.st_uid == 0 && (st.st_mode & 022) == 0) {
        EXPECT_EQ(UntrustedReason("/", TrustedKind::Folder), "");
    }
}

}  // namespace
