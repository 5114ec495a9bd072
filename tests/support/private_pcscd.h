#pragma once
// A private pcscd with vpcd's two virtual readers, for the PC/SC tests.
//
// A PC/SC test program links velt_pcsc_test_main (instead of GTest::gtest_main). Its main
// runs the program again under `unshare --mount --net --propagation private`: in there
// the loopback network is up, a tmpfs lies over pcscd's socket folder (/run/pcscd), and
// the program's pcscd, its vpcd ports and its socket are its own. Programs started by the
// test (the server, say) inherit all of that. Where no such namespace can be made (not
// root, no unshare) the tests skip with "needs root and unshare for a private pcscd"; a
// missing pcscd or vpcd driver fails them.
//
//   TEST(Reader, SeesCard) {
//       SKIP_WITHOUT_PRIVATE_PCSCD();
//       velt_test::PrivatePcscd pcscd;
//       ASSERT_TRUE(pcscd.Start());              // waits until both readers are listed
//       pcsc_sim::CardSlot slot(velt_test::PrivatePcscd::Port(0));
//       ASSERT_TRUE(slot.Insert(std::make_shared<pcsc_sim::UidCard>(atr, uid)));
//       ASSERT_TRUE(pcscd.WaitCard(0, true));    // pcscd has seen it
//       ... SCardConnect(..., velt_test::PrivatePcscd::ReaderName(0).c_str(), ...)
//   }
//
// pcscd runs in the foreground with debug output into pcscd.log of a temporary folder;
// when the test has failed the folder is kept and the log's end printed. The daemon ends
// when the thread that started it ends: start it from the test's own thread.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace velt_test {

// Called first in main: see above. Returns in the namespace, set up, or outside when no
// namespace can be made; exits with a message when the set-up fails.
void EnterPcscNamespace(int argc, char** argv);
// The program runs in its own namespace.
bool PrivatePcscdPossible();
extern const char kNoPrivatePcscd[];

#define SKIP_WITHOUT_PRIVATE_PCSCD()                                                            \
    do {                                                                                        \
        if (!::velt_test::PrivatePcscdPossible()) GTEST_SKIP() << ::velt_test::kNoPrivatePcscd; \
    } while (0)

class PrivatePcscd {
  public:
    static constexpr const char* kFriendlyName = "Virtual PCD";
    static constexpr int kSlots = 2;
    // "Virtual PCD 00 00", "Virtual PCD 00 01": the names pcscd gives vpcd's slots.
    static std::string ReaderName(int slot);
    // The TCP port a card peer connects to for slot (vpcd's 35963 + slot).
    static int Port(int slot);

    // withVpcd false: the daemon has no reader at all. friendlyName: the readers' names
    // before the slot suffix.
    explicit PrivatePcscd(bool withVpcd = true, std::string friendlyName = kFriendlyName);
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;
    // Stops the daemon; keeps the folder and prints the log's end when the test failed.
    ~PrivatePcscd();

    // Starts `pcscd -f -d -c <folder>` and waits, at most 10 s, until it lists its readers
    // (without vpcd: until it answers).
    ::testing::AssertionResult Start();
    // SIGTERM to the daemon's pid and a wait for its end (SIGKILL after 5 s).
    ::testing::AssertionResult Stop();
    ::testing::AssertionResult Restart();
    // The name of slot's reader with this daemon's friendly name.
    std::string SlotName(int slot) const;
    bool Running() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    const std::string& Folder() const { return folder; }
    std::string Log() const;

    // Waits until the daemon reports a card in slot (present) or none (!present).
    ::testing::AssertionResult WaitCard(
        int slot, bool present, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    ::testing::AssertionResult WaitReady();

    bool withVpcd;
    std::string friendlyName;
    std::string folder;
    pid_t pid = -1;
    int pidFd = -1;
};

}  // namespace velt_test
