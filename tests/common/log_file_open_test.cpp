// Opening a log file for appending: what is written, what is refused and why, the mode of a
// file created, and the notice that keeps a failure to one report.
#include "velt/log_file_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "foreign_file.h"
#include "temp_dir.h"
#include "test_terminal.h"

namespace {

// Appends text through the helper; the reason when it refuses ("" when written).
std::string Append(const std::string& path, bool allowTerminal, const std::string& text) {
    std::string reason;
    // A negative result means the path was refused, and reason then holds the text to report.
    const int fd = OpenLogFileForAppend(path.c_str(), allowTerminal, &reason);
    // An empty result stands for success, so a refusal without a reason gets a marker of its own
    // and cannot pass for a write.
    if (fd < 0) return reason.empty() ? "<no reason>" : reason;
    const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return n == static_cast<ssize_t>(text.size()) ? "" : "<short write>";
}

// The folder is a member of the fixture, and gtest builds a new fixture for each test, so files
// made by one test do not meet those of another.
class LogFileOpen : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(LogFileOpen, RegularFileIsCreated0600ThenAppendedTo) {
    const std::string path = dir.File("trace.log");
    // With the mask at 0, the file gets exactly the mode that was asked for. Under a mask of 077,
    // a request for 0666 would also end as 0600 and go unnoticed. The mask belongs to the whole
    // process, so it is put back before any check.
    const mode_t mask = umask(0);
    const std::string first = Append(path, false, "one\n");
    umask(mask);
    EXPECT_EQ(first, "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file type bits and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Append(path, false, "two\n"), "");
    EXPECT_EQ(ReadFile(path), "one\ntwo\n");
    // A file that exists keeps the mode it has.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(Append(path, true, "three\n"), "");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(path), "one\ntwo\nthree\n");
}

// Everything but a regular file (and a terminal where allowed) is refused at once, and the
// file behind a link is left alone.
TEST_F(LogFileOpen, RefusedPathsSayWhy) {
    const std::string target = dir.File("target.log");
    WriteFile(target, "kept\n");
    int fifoReader = -1;
    int socketFd = -1;
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> make;
        const char* reason;
    } cases[] = {
        {"link to a file", dir.File("link"),
         [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         "is a symbolic link"},
        {"dangling link", dir.File("dangling"),
         [&](const std::string& p) {
             // The link's target does not exist. An open that followed the link while creating
             // files would make it, which is why its absence is checked after the loop.
             ASSERT_EQ(symlink(dir.File("created-through-link").c_str(), p.c_str()), 0);
         },
         "is a symbolic link"},
        {"FIFO without a reader", dir.File("fifo1"),
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "is a FIFO"},
        {"FIFO with a reader", dir.File("fifo2"),
         [&](const std::string& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
             // With a reader present, opening the FIFO for writing could succeed, so the refusal
             // has to come from the kind of file. O_NONBLOCK lets this end open without waiting
             // for a writer.
             fifoReader = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fifoReader, 0);
         },
         "is a FIFO"},
        {"socket", dir.File("sock"),
         [&](const std::string& p) {
             socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The path must be shorter than sun_path, not just fit it: the byte after the copy
             // stays 0 from the initialisation and ends the name.
             ASSERT_LT(p.size(), sizeof address.sun_path);
             memcpy(address.sun_path, p.c_str(), p.size());
             ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         },
         "is a socket"},
        {"folder", dir.File("folder"),
         [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "is a folder"},
        {"device", "/dev/null", [](const std::string&) {}, "is a device"},
        {"missing folder", dir.File("missing/trace.log"), [](const std::string&) {},
         "No such file or directory"},
        {"empty path", "", [](const std::string&) {}, "no path"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The object is made once and then tried with both settings, so the first refusal must
        // leave it in place for the second.
        c.make(c.path);
        for (bool allowTerminal : {false, true}) {
            std::string reason = c.reason;
            // Only the reason for a device depends on the setting: /dev/null gives "is a device"
            // when terminals are not allowed and "is a device, not a terminal" when they are.
            if (allowTerminal && reason == "is a device") reason += ", not a terminal";
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Append(c.path, allowTerminal, "x\n"), reason);
            // Bounds the time of each refusal, since opening a FIFO can wait for its other end.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        }
    }
    EXPECT_EQ(ReadFile(target), "kept\n");
    EXPECT_NE(access(dir.File("created-through-link").c_str(), F_OK), 0);
    char buffer[8];
    // Reading gives 0 when no writer is left or -1 when no data is waiting; a positive count would
    // mean that the "x" had got through.
    EXPECT_LE(read(fifoReader, buffer, sizeof buffer), 0);  // nothing went down the FIFO
    close(fifoReader);
    close(socketFd);
}

// A regular file of another user is left as it is, whether terminals are allowed or not;
// the file this user owns beside it is written.
TEST_F(LogFileOpen, FileOfAnotherUserIsRefused) {
    const std::string path = dir.File("theirs.log");
    std::string why;
    // Where a file of another owner cannot be made, the test is skipped with the reason instead of
    // failing.
    if (!MakeForeignFile(path, "kept\n", &why)) GTEST_SKIP() << why;
    for (bool allowTerminal : {false, true}) {
        SCOPED_TRACE(allowTerminal);
        EXPECT_EQ(Append(path, allowTerminal, "x\n"), "is owned by another user");
    }
    EXPECT_EQ(ReadFile(path), "kept\n");
    struct stat st {};
    // Contents, owner and mode are all checked, so a refusal that first changed the file would
    // show up.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NobodyUid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string mine = dir.File("mine.log");
    EXPECT_EQ(Append(mine, false, "x\n"), "");
    EXPECT_EQ(ReadFile(mine), "x\n");
}

TEST_F(LogFileOpen, TerminalOnlyWhereAllowed) {
    TestTerminal terminal;
    ASSERT_TRUE(terminal.Opened());
    EXPECT_EQ(Append(terminal.Path(), false, "refused\n"), "is a device");
    EXPECT_EQ(Append(terminal.Path(), true, "written\n"), "");
    // The first line read is "written", so the refused text never reached the terminal. The
    // terminal's output processing turns the newline into a carriage return and a newline.
    EXPECT_EQ(terminal.ReadLine(), "written\r\n");
}

TEST(LogFileNoticeTest, OneReportUntilTheFileOpensAgain) {
    LogFileNotice notice;
    EXPECT_TRUE(notice.Failed());
    EXPECT_FALSE(notice.Failed());
    EXPECT_FALSE(notice.Failed());
    // Opened arms the notice again, and calling it twice has the same effect as once: the next
    // failure is reported and the one after it is not.
    notice.Opened();
    notice.Opened();
    EXPECT_TRUE(notice.Failed());
    EXPECT_FALSE(notice.Failed());
}

}  // namespace
