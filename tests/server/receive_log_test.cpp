// What the trace log writes for the bytes one client sends: the "*" and "Q" lines of each
// message stay within 128 bytes plus 2 per byte received, as written, whatever the bytes and
// however they are cut into receives; the "*" lines of a message stop after 16 KiB and a line
// tells how many bytes they left out; plain short messages log what they always did.
// The client reads from one end of a socket pair, in this process, receive by receive.
#include "core/receive_log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/client_io.h"
#include "core/message_handler.h"
#include "log/log_file.h"

namespace {

class CountingHandler : public MessageHandler {
  public:
    void HandleMessage(VELTClient*, const char*, size_t) override { ++messages; }
    size_t messages = 0;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The texts of the log's lines (after the header), in order.
std::vector<std::string> Texts(const std::string& log) {
    std::vector<std::string> texts;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find("\r\n", at);
        if (end == std::string::npos) break;
        texts.push_back(
            log.substr(at + CLogFile::kHeaderLength, end - at - CLogFile::kHeaderLength));
        at = end + 2;
    }
    return texts;
}

// Bytes a line's text shows (escapes counted as the one byte they stand for).
size_t Shown(const std::string& text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x')
            i += 4;
        else if (text[i] == '\\' && i + 1 < text.size() &&
                 (text[i + 1] == 'r' || text[i + 1] == 'n'))
            i += 2;
        else
            i += 1;
    }
    return n;
}

struct Shape {
    const char* name;
    std::vector<std::string> receives;  // each read by one receive (at most 1024 bytes)
    bool dropped = false;               // the client is dropped after the last receive
};

// A message of the text and its NUL, cut into receives of at most size bytes.
std::vector<std::string> Cut(const std::string& bytes, size_t size) {
    std::vector<std::string> receives;
    for (size_t at = 0; at < bytes.size(); at += size) receives.push_back(bytes.substr(at, size));
    return receives;
}

std::vector<std::string> Times(const std::string& receive, int n) {
    return std::vector<std::string>(n, receive);
}

const std::string N(1, '\0');

class ReceiveLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/receive_log_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        path = folder + "/log.txt";
        theLog.SetPath(path.c_str());
        theLog.SetTag("VELTDrv");
    }
    void TearDown() override {
        theLog.SetPath("");
        unlink(path.c_str());
        rmdir(folder.c_str());
    }

    // Feeds the receives to a client, one receive each; returns the log's lines.
    std::vector<std::string> Run(const Shape& shape, size_t& messages, size_t& received) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        size_t before = ReadFile(path).size();
        CountingHandler handler;
        {
            VELTClient client(fds[0], nullptr);
            for (const std::string& r : shape.receives) {
                EXPECT_EQ(write(fds[1], r.data(), r.size()), static_cast<ssize_t>(r.size()));
                int got = client.Receive(handler);
                if (got == kReceiveOverflow) break;
                EXPECT_EQ(got, static_cast<int>(r.size()));
            }
            if (shape.dropped) client.LogDropped();
            completed = handler.messages;
            messages = completed + (client.MessageOpen() ? 1 : 0);
        }
        close(fds[1]);
        received = 0;
        for (const std::string& r : shape.receives) received += r.size();
        std::string log = ReadFile(path);
        grown = log.size() - before;
        return Texts(log.substr(before));
    }

    std::string folder, path;
    size_t grown = 0;      // bytes the log grew by
    size_t completed = 0;  // messages ended
};

TEST_F(ReceiveLogTest, EveryShapeStaysWithinTheBound) {
    std::mt19937 random(44);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(random() % 256);
    std::vector<std::string> noiseReceives;
    for (size_t at = 0; at < noise.size();) {
        size_t n = 1 + random() % 1024;
        noiseReceives.push_back(noise.substr(at, n));
        at += n;
    }
    std::string crlf;
    while (crlf.size() < 4000) crlf += "\r\n\n";
    const std::string mib(kMaxInputBytes - 1, '\x01');
    std::vector<Shape> shapes = {
        {"empty messages, one per receive", Times(N, 2000)},
        {"1024 empty messages in each receive", Times(std::string(1024, '\0'), 20)},
        {"1023 bytes of 0x01 and a NUL per receive", Times(std::string(1023, '\x01') + N, 300)},
        {"a message of 1 MiB of 0x01", Cut(mib + N, 1024)},
        {"1 MiB of 0x01 without its end", Cut(mib + "\x01", 1024), true},
        {"plain text one byte per receive", Cut(std::string(3000, 'a') + N, 1)},
        {"0x01 one byte per receive", Cut(std::string(3000, '\x01') + N, 1)},
        {"0x01 and a NUL per receive", Times("\x01" + N, 1000)},
        {"line breaks in 700-byte receives", Cut(crlf + N + crlf + N, 700)},
        {"0x01 in two receives, the second ending it",
         {std::string(1024, '\x01'), std::string(5, '\x01') + N}},
        {"random bytes in random receives", noiseReceives},
        {"0x01 begun at the end of a receive, ended by a NUL alone",
         {"<a/>" + N + std::string(1019, '\x01'), N}},
        {"0x01 one byte per receive, dropped unfinished", Cut(std::string(500, '\x01'), 1), true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        size_t messages = 0, received = 0;
        std::vector<std::string> lines = Run(shape, messages, received);
        EXPECT_LE(grown, kLogPerByte * received + kLogPerMessage * messages)
            << grown << " bytes of log for " << received << " bytes in " << messages << " messages";
        // Every message that ended has its Q line; the "*" lines of one message stop after
        // 16 KiB and the left-out line tells what the "*" lines did not show.
        size_t queries = 0, starBytes = 0, shown = 0, told = 0;
        for (const std::string& text : lines) {
            if (text.rfind("Q ", 0) == 0) {
                ++queries;
                EXPECT_LE(starBytes, kMaxReceivedLogBytes);
                starBytes = 0;
            } else if (text.rfind("* ", 0) == 0) {
                starBytes += CLogFile::kHeaderLength + text.size() + CLogFile::kLineEndLength;
                shown += Shown(text.substr(2));
            } else if (text.rfind("*- ", 0) == 0) {
                told += std::strtoul(text.c_str() + 3, nullptr, 10);
                EXPECT_EQ(text, "*- " +
                                    std::to_string(std::strtoul(text.c_str() + 3, nullptr, 10)) +
                                    " left out");
            }
        }
        EXPECT_EQ(queries, completed);
        // What the "*" lines were for: each receive's bytes up to its first NUL, cut at 1022.
        size_t due = 0;
        for (const std::string& r : shape.receives) {
            size_t nul = r.find('\0');
            due += std::min<size_t>(nul == std::string::npos ? r.size() : nul, 1022);
        }
        if (shape.name != std::string("random bytes in random receives")) {
            EXPECT_EQ(shown + told, due);  // (random bytes hold backslashes: not counted)
        }
    }
}

// Plain messages, one per receive or their text and then their NUL, log exactly what they
// always did; so do the messages a receive completes after the first.
TEST_F(ReceiveLogTest, PlainShortMessagesLogAsEver) {
    const std::string status = "<Status DeviceId='100'/>";
    const std::string longest(1022, 'z');
    struct Case {
        Shape shape;
        std::vector<std::string> lines;
    } cases[] = {
        {{"one per receive", {status + N}}, {"* " + status, "Q " + status}},
        {{"text, then NUL", {status, N}}, {"* " + status, "* ", "Q " + status}},
        {{"one byte, then NUL", {"x", N}}, {"* x", "* ", "Q x"}},
        {{"a line as long as a line may be", {longest + N}}, {"* " + longest, "Q " + longest}},
        {{"an empty message", {N}}, {"* ", "Q "}},
        {{"two in one receive and the start of a third, ended later",
          {status + N + "<Disco/>" + N + "<Dis", "co/>" + N}},
         {"* " + status, "Q " + status, "Q <Disco/>", "* co/>", "Q <Disco/>"}},
        {{"a tab, ISO-8859-1 and a line break", {"a\tJos\xE9\r\n" + N}},
         {"* a\tJos\xE9\\r\\n", "Q a\tJos\xE9\\r\\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.name);
        size_t messages, received;
        EXPECT_EQ(Run(c.shape, messages, received), c.lines);
    }
}

// A message longer than 16 KiB: "*" lines of 1022 bytes each until 16 KiB of them are
// written, then one line with the count of the bytes they left out, then the "Q" line.
TEST_F(ReceiveLogTest, ALongMessageStopsAfter16KiBAndTellsTheRest) {
    Shape shape{"100 KiB of text", Cut(std::string(100 * 1024, 'y') + N, 1024)};
    size_t messages, received;
    std::vector<std::string> lines = Run(shape, messages, received);
    const size_t full = CLogFile::kHeaderLength + 2 + 1022 + CLogFile::kLineEndLength;
    const size_t wholeLines = kMaxReceivedLogBytes / full;  // 15
    ASSERT_EQ(lines.size(), wholeLines + 3);
    for (size_t i = 0; i < wholeLines; ++i) EXPECT_EQ(lines[i], "* " + std::string(1022, 'y'));
    // The last "*" line fills the 16 KiB.
    size_t lastShown = kMaxReceivedLogBytes - wholeLines * full - (full - 1022);
    EXPECT_EQ(lines[wholeLines], "* " + std::string(lastShown, 'y'));
    size_t due = 100 * 1022;  // 100 receives of 1024 (each line cut at 1022), then the NUL
    EXPECT_EQ(lines[wholeLines + 1],
              "*- " + std::to_string(due - wholeLines * 1022 - lastShown) + " left out");
    EXPECT_EQ(lines[wholeLines + 2], "Q " + std::string(1022, 'y'));
}

}  // namespace
