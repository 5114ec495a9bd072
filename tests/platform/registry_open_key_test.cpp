// Opening a key that exists is a read, and so is any write that changes nothing: neither
// waits for the writers' file lock nor rewrites the file, so settings reads stay cheap while
// another program holds the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/registry.h"
#include "temp_dir.h"

namespace {

const std::string kOpenedDevice = "SOFTWARE\\VELT\\VELTDriver\\Dev1";

TEST(RegistryOpenKey, ExistingKeyOpensWithoutTheWritersLock) {
    TempDir dir;
    std::string file = dir.File("registry.reg");
    reg::SetRegistryPath(file);
    ASSERT_TRUE(reg::SetString(kOpenedDevice, "path", "/var/lib/x"));
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    // Another program is in the middle of a write.
    int lock = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    auto opened = std::async(std::launch::async, [] {
        // Each gives its result: true, except the deletions of things that are not there.
        return reg::CreateKey(kOpenedDevice) &&
               reg::SetString(kOpenedDevice, "path", "/var/lib/x") &&
               !reg::DeleteValue(kOpenedDevice, "absent") &&
               !reg::DeleteKey(kOpenedDevice + "\\Absent");
    });
    bool prompt = opened.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    flock(lock, LOCK_UN);
    close(lock);
    EXPECT_TRUE(prompt) << "an operation that changes nothing waited for the writers' lock";
    EXPECT_TRUE(opened.get());

    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again";

    // A key that is missing is still created (under the lock, now free).
    EXPECT_TRUE(reg::CreateKey(kOpenedDevice + "\\Sub"));
    EXPECT_TRUE(reg::KeyExists(kOpenedDevice + "\\Sub"));
    reg::SetRegistryPath("");
}

}  // namespace
