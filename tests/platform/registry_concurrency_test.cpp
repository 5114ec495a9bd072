// Concurrent writers, threads of this process and other processes, lose nothing.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "platform/registry.h"
#include "temp_dir.h"

// POSIX leaves this declaration to the program. It hands the children this process's environment.
extern char** environ;

namespace {

// Starts the writer program with the file, the key and the count as arguments. posix_spawn returns
// an error number rather than -1, so anything but 0 is turned into -1 here for the callers' check.
// The caller has to wait for the child.
pid_t SpawnWriter(const std::string& file, const std::string& key, int count) {
    std::string n = std::to_string(count);
    const char* argv[] = {REGISTRY_WRITER, file.c_str(), key.c_str(), n.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, REGISTRY_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0)
        return -1;
    return pid;
}

// Expects v0 up to v(count - 1), each holding its own number, so a lost write shows as a missing
// value and a mixed-up one as a wrong number.
void ExpectAll(const std::string& key, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t v = 0;
        ASSERT_TRUE(reg::GetDword(key, ("v" + std::to_string(i)).c_str(), &v)) << key << " v" << i;
        EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
}

// Six writers put 40 values each, 240 in all, into one file under separate keys. A writer that
// saved an outdated copy of the file would wipe out values of the others, which is what the final
// check would find.
TEST(RegistryConcurrency, ThreadsAndProcessesLoseNoWrite) {
    TempDir dir;
    std::string file = dir.File("registry.reg");
    reg::SetRegistryPath(file);
    const int kPerWriter = 40;

    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        children.push_back(SpawnWriter(file, "Proc" + std::to_string(p), kPerWriter));
        ASSERT_GT(children.back(), 0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::string key = "Thread" + std::to_string(t);
            for (int i = 0; i < kPerWriter; ++i)
                EXPECT_TRUE(reg::SetDword(key, ("v" + std::to_string(i)).c_str(),
                                          static_cast<uint32_t>(i)));
        });
    }
    // All writers must have finished before the values are checked, or a write still to come would
    // look like a lost one.
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < 2; ++p) ExpectAll("Proc" + std::to_string(p), kPerWriter);
    for (int t = 0; t < 4; ++t) ExpectAll("Thread" + std::to_string(t), kPerWriter);
    reg::SetRegistryPath("");
}

TEST(RegistryConcurrency, ReadersNeverSeeAHalfFile) {
    TempDir dir;
    std::string file = dir.File("registry.reg");
    reg::SetRegistryPath(file);
    std::vector<std::string> faults;
    std::mutex faultLock;
    reg::SetErrorSink([&](const std::string& m) {
        std::lock_guard<std::mutex> lock(faultLock);
        faults.push_back(m);
    });
    // The long value makes the file large, so a read that met a half-written file would show as a
    // fault, a failed read or a wrong length.
    ASSERT_TRUE(reg::SetString("K", "big", std::string(20000, 'x')));
    pid_t child = SpawnWriter(file, "Writer", 60);
    ASSERT_GT(child, 0);
    int status = 0;
    int reads = 0;
    // With WNOHANG the call returns 0 while the child runs, and its pid once it has ended, which
    // also reaps it.
    while (waitpid(child, &status, WNOHANG) == 0) {
        std::string s;
        EXPECT_TRUE(reg::GetString("K", "big", &s));
        EXPECT_EQ(s.size(), 20000u);
        ++reads;
    }
    EXPECT_GT(reads, 0);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(faults.empty()) << faults.front();
    // The sink refers to the local list and mutex, so it is removed before they are destroyed.
    reg::SetErrorSink(nullptr);
    reg::SetRegistryPath("");
}

}  // namespace
