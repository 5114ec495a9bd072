// Client sessions: peer text, output queue, parameter conversion.
#include "core/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_env.h"
#include "log/log_file.h"

namespace {

// The port is turned into network byte order. ip must be a valid dotted IPv4 text, since the
// result of inet_pton is not looked at.
sockaddr_in Address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST(HostClient, PeerTextAndLinkFlag) {
    struct {
        const char* ip;
        int port;
        const char* text;
    } cases[] = {{"192.0.2.20", 50000, "192.0.2.20:50000"},
                 {"127.0.0.1", 1, "127.0.0.1:1"},
                 {"255.255.255.255", 65535, "255.255.255.255:65535"}};
    for (auto& c : cases) {
        sockaddr_in a = Address(c.ip, c.port);
        VELTClient client(-1, &a);
        EXPECT_STREQ(c.text, client.GetPeer());
        EXPECT_FALSE(client.IsRemote());
        EXPECT_EQ(ENC_HEXA, client.GetEncoding());
        EXPECT_FALSE(client.GetKeepConnection());
    }
    VELTClient link(-1, nullptr);
    EXPECT_STREQ("0.0.0.0:0", link.GetPeer());
    EXPECT_TRUE(link.IsRemote());
}

TEST(HostClient, DestructorClosesTheSocket) {
    int fds[2];
    // The client owns fds[0] and closes it at the end of the inner block, so the test itself
    // closes only fds[1].
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    { VELTClient client(fds[0], nullptr); }
    char byte;
    // 0 means end of stream. The socket is a blocking one, so if the client left its end open this
    // read would wait forever instead of failing.
    EXPECT_EQ(0, read(fds[1], &byte, 1));  // the other end sees the close
    close(fds[1]);
}

std::atomic<int> notified{0};
void CountNotify(VELTClient*) {
    ++notified;
}

TEST(HostClient, ClearQueueDropsEventsAndKeepsReplies) {
    VELTClient client(-1, nullptr);
    // The hook is set for the class, not for one client, so it is taken out again before the
    // checks. Left in place, it would go on counting in the tests that follow.
    VELTClient::SetEnqueueNotify(CountNotify);
    notified = 0;
    client.Enqueue("R1");
    client.EnqueueEvent("E1");
    client.Enqueue("R2");
    client.EnqueueEvent("E2");
    VELTClient::SetEnqueueNotify(nullptr);
    // Replies and events both notify, once for each text.
    EXPECT_EQ(4, notified.load());
    EXPECT_EQ((std::vector<std::string>{"R1", "E1", "R2", "E2"}), client.QueuedTexts());
    // Four texts of two characters and a NUL make 12 bytes.
    EXPECT_EQ(3u * 4u, client.outputBytes);  // each text with its NUL

    client.ClearQueue();
    EXPECT_EQ((std::vector<std::string>{"R1", "R2"}), client.QueuedTexts());
    EXPECT_EQ(3u * 2u, client.outputBytes);
    EXPECT_TRUE(client.HasOutput());
}

TEST(HostClient, SubscriptionsOfDevicesThatShareAHintBitStaySeparate) {
    // Device ids 64 apart share one bit of the lock-free hint: removing one subscription
    // must keep the other, and the bit alone must never count as a subscription.
    VELTClient client(-1, nullptr);
    client.AddSubscription(100);
    client.AddSubscription(164);
    EXPECT_TRUE(client.HasSubscription(100));
    EXPECT_TRUE(client.HasSubscription(164));
    // 228 lies 128 above 100, so it falls on the same bit (all three ids leave 36 when divided by
    // 64) although it was never added.
    EXPECT_FALSE(client.HasSubscription(228));
    client.RemoveSubscription(164);
    EXPECT_TRUE(client.HasSubscription(100));
    EXPECT_FALSE(client.HasSubscription(164));
    client.RemoveSubscription(100);
    EXPECT_FALSE(client.HasSubscription(100));
    client.AddSubscription(100);
    EXPECT_TRUE(client.HasSubscription(100));
}

TEST(HostClient, OutputSeenWithoutTheLockFollowsTheQueue) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    VELTClient client(fds[0], nullptr);
    EXPECT_FALSE(client.HasOutput());
    // With an empty queue and no request at a device there is nothing to send. The same call
    // returns true below, once texts are queued.
    EXPECT_FALSE(client.BuildResponses());
    client.EnqueueEvent("E1");
    client.Enqueue("R1");
    EXPECT_TRUE(client.BuildResponses());
    client.ClearQueue();
    EXPECT_TRUE(client.HasOutput());  // the reply stays
    // Flush returns the bytes sent: "R1" and its NUL. E1 was dropped by ClearQueue and adds
    // nothing.
    EXPECT_EQ(3, client.Flush());
    EXPECT_FALSE(client.HasOutput());
    EXPECT_FALSE(client.BuildResponses());
    close(fds[1]);
}

TEST(HostClient, ClearQueueKeepsAnEventPartlySent) {
    VELTClient client(-1, nullptr);
    client.EnqueueEvent("E1");
    client.EnqueueEvent("E2");
    {
        std::lock_guard<std::mutex> g(client.queueLock);
        // Set by hand, under the queue's lock, because this client has no socket to send a part
        // through. Dropping E1 now would leave the peer with a lone "E" run together with the next
        // text, whereas E2 has not started and may go.
        client.outputFrontSent = 1;  // "E" of E1 is on the wire already
    }
    client.ClearQueue();
    EXPECT_EQ((std::vector<std::string>{"E1"}), client.QueuedTexts());
}

// The running total of all clients' output follows every change of each queue: a text
// queued, events dropped, bytes sent (a text partly sent still counts whole), a client
// deleted with output left. The oldest waiting text is the one at the front of the queue.
TEST(HostClient, TheTotalOfAllOutputFollowsEveryQueueAndTheFrontIsTheOldest) {
    // The total covers the clients of the whole process, so every check below is relative to what
    // it was at the start.
    const size_t base = VELTClient::AllOutputBytes();
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // The reading end must not block: the drain loop below reads until nothing is left and then
    // has to return to Flush.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // A small send buffer makes sure that the 1 MiB text cannot leave in one Flush.
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto sender = std::make_unique<VELTClient>(fds[0], nullptr);
    VELTClient other(-1, nullptr);
    std::chrono::steady_clock::time_point at;
    EXPECT_FALSE(sender->OldestQueuedAt(at));

    const std::string big(1 << 20, 'b');
    sender->Enqueue(big);  // 1 MiB + 1
    std::chrono::steady_clock::time_point senderFront;
    ASSERT_TRUE(sender->OldestQueuedAt(senderFront));
    other.EnqueueEvent("E1");    // 3
    other.Enqueue("R1");         // 3
    sender->EnqueueEvent("E2");  // 3
    EXPECT_EQ(base + big.size() + 1 + 9, VELTClient::AllOutputBytes());
    ASSERT_TRUE(other.OldestQueuedAt(at));
    // Less or equal, because two texts queued in quick succession may get the same clock reading.
    EXPECT_LE(senderFront, at) << "queued earlier, so waiting longer";

    other.ClearQueue();  // E1 goes
    // The 6 bytes are R1 on the other client and E2 on the sender. ClearQueue touches only the
    // client it is called on, so the sender's event stays.
    EXPECT_EQ(base + big.size() + 1 + 6, VELTClient::AllOutputBytes());

    int sent = sender->Flush();
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, static_cast<int>(big.size())) << "the socket took the whole text";
    EXPECT_EQ(base + big.size() + 1 + 6, VELTClient::AllOutputBytes()) << "counted when sent whole";
    ASSERT_TRUE(sender->OldestQueuedAt(at));
    EXPECT_EQ(senderFront, at) << "a text partly sent is still the oldest";

    // Read all; the big text and the event leave the queue and the total.
    char buffer[65536];
    // The limit on the rounds turns a stalled queue into a failure at the HasOutput check below
    // instead of an endless loop.
    for (int rounds = 0; rounds < 100000 && sender->HasOutput(); ++rounds) {
        while (read(fds[1], buffer, sizeof buffer) > 0) {
        }
        ASSERT_GE(sender->Flush(), 0);
    }
    EXPECT_FALSE(sender->HasOutput());
    // Only R1 of the other client is left.
    EXPECT_EQ(base + 3, VELTClient::AllOutputBytes());

    sender->Enqueue("left");
    sender.reset();  // deleted with 5 bytes queued
    EXPECT_EQ(base + 3, VELTClient::AllOutputBytes());
    close(fds[1]);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// With deferred lines (the pump's way) the same lines come out once the log writes.
class SentLines : public ::testing::TestWithParam<bool> {
  protected:
    // Writes the deferred lines right after sending, so that the log can be checked in the same
    // way for both parameter values.
    int Flush(VELTClient& client) {
        int sent = client.Flush(GetParam());
        if (GetParam()) theLog.WriteDeferred();
        return sent;
    }
};

TEST_P(SentLines, ATextIsLoggedAsSentOnceItsFirstByteLeavesAndNotBefore) {
    using host_test::ReadLog;
    host_test::ResetRegistryAndLog();
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    VELTClient client(fds[0], nullptr);
    const std::string big = "<Big>" + std::string(1 << 20, 'b');  // more than the socket takes
    client.Enqueue(big);
    client.EnqueueEvent("<Event1/>");
    // Calls the client directly and not the helper above, which would write the deferred lines
    // before the next check could see that they were held back.
    ASSERT_GT(client.Flush(GetParam()), 0);
    ASSERT_TRUE(client.HasOutput()) << "the socket took everything";
    EXPECT_EQ(GetParam() ? 0 : 1, Count(ReadLog(), "]>R <Big>bbb")) << "deferred, yet written";
    // Without deferral the line is already in the log, and this call must not add it a second
    // time.
    theLog.WriteDeferred();
    EXPECT_EQ(1, Count(ReadLog(), "]>R <Big>bbb"));
    EXPECT_EQ(0, Count(ReadLog(), "]>R <Event1/>")) << "logged while still queued";

    // A request drops the event that never left: it must never show as sent.
    client.ClearQueue();
    client.Enqueue("<Reply2/>");
    std::string received;
    char buffer[65536];
    for (int rounds = 0; rounds < 100000 && client.HasOutput(); ++rounds) {
        ssize_t n = read(fds[1], buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
        ASSERT_GE(Flush(client), 0);
    }
    // The queue is empty once the socket has taken the last byte, but some bytes may still wait
    // there unread.
    ssize_t n;
    while ((n = read(fds[1], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    // Each text ends with its NUL, and no byte of the dropped event lies between them.
    EXPECT_EQ(received, big + std::string(1, '\0') + "<Reply2/>" + std::string(1, '\0'));
    std::string log = ReadLog();
    EXPECT_EQ(1, Count(log, "]>R <Big>bbb"));
    EXPECT_EQ(0, Count(log, "<Event1/>"));
    EXPECT_EQ(1, Count(log, "]>R <Reply2/>\r\n"));
    EXPECT_LT(log.find("]>R <Big>"), log.find("]>R <Reply2/>"));

    // Texts that leave in one send have their lines together, in queue order.
    client.Enqueue("<A/>");
    client.EnqueueEvent("<B/>");
    client.Enqueue("<C/>");
    // Three texts of four characters, each with its NUL: 3 * 5 = 15.
    EXPECT_EQ(15, Flush(client));
    log = ReadLog();
    size_t a = log.find("]>R <A/>\r\n");
    ASSERT_NE(a, std::string::npos);
    // Goes back to the start of the line that holds <A/> and takes its first 23 characters, the
    // time stamp. The lines of <B/> and <C/> must follow each other directly and carry the same
    // stamp.
    std::string stamp = log.substr(log.rfind('\n', a) + 1, 23);
    EXPECT_NE(log.find(stamp + " [VELTDr]>R <B/>\r\n" + stamp + " [VELTDr]>R <C/>\r\n", a),
              std::string::npos)
        << log.substr(a);
    close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(WrittenOrDeferred, SentLines, ::testing::Bool());

// --- ConvertParameter --------------------------------------------------------------------

PARAMETER Encoded(int type, const char* text, int length = -1) {
    // The type is set after construction, so the characters are stored as they stand and only
    // labelled as encoded. A length of 0 or more shortens the value but leaves the characters
    // behind it in memory: "00ABFF" with length 4 means the bytes 00 AB, which give "AKs=" and not
    // "AKv/".
    PARAMETER p("P", text);
    p.type = type;
    if (length >= 0) p.length = length;
    return p;
}

struct ConvertCase {
    const char* title;
    int clientEncoding;
    PARAMETER param;
    bool binaryWanted;
    int type;
    const char* data;  // expected text with its NUL (length = strlen + 1)
};

TEST(HostClient, ConvertParameterTable) {
    // The first byte is zero, so a conversion that stopped at a NUL would yield nothing.
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    std::vector<ConvertCase> cases;
    cases.push_back(
        {"raw bytes to HEXA", ENC_HEXA, PARAMETER("P", bytes, 3), true, ENC_HEXA, "00ABFF"});
    // The bits of 00 AB FF in groups of six are 0, 10, 47 and 63, which are the Base64 characters
    // A, K, v and /.
    cases.push_back(
        {"raw bytes to MIME", ENC_MIME, PARAMETER("P", bytes, 3), true, ENC_MIME, "AKv/"});
    // No bytes still give a valid empty text: length 1, the NUL alone.
    cases.push_back({"no bytes to HEXA", ENC_HEXA, PARAMETER("P", bytes, 0), true, ENC_HEXA, ""});
    cases.push_back(
        {"HEXA text to MIME", ENC_MIME, Encoded(ENC_HEXA, "00ABFF"), true, ENC_MIME, "AKv/"});
    cases.push_back(
        {"MIME text to HEXA", ENC_HEXA, Encoded(ENC_MIME, "AKv/"), true, ENC_HEXA, "00ABFF"});
    cases.push_back({"UUEncode kind (coded as hexadecimal) to MIME", ENC_MIME,
                     Encoded(ENC_UUENCODE, "00ABFF"), true, ENC_MIME, "AKv/"});
    cases.push_back({"HEXA text for a HEXA client stays", ENC_HEXA, Encoded(ENC_HEXA, "00ABFF"),
                     true, ENC_HEXA, "00ABFF"});
    cases.push_back({"text wanted leaves text alone", ENC_MIME, PARAMETER("P", "hello"), false,
                     ENC_TEXT, "hello"});
    // Only the first 4 characters belong to the value: nothing past the length is read.
    cases.push_back({"encoded text read only up to its length", ENC_MIME,
                     Encoded(ENC_HEXA, "00ABFF", 4), true, ENC_MIME, "AKs="});
    for (ConvertCase& c : cases) {
        SCOPED_TRACE(c.title);
        VELTClient client(-1, nullptr);
        client.SetEncoding(c.clientEncoding);
        client.ConvertParameter(&c.param, c.binaryWanted);
        EXPECT_EQ(c.type, c.param.type);
        // Must hold before the next two checks, which use the length to read the data.
        ASSERT_EQ(static_cast<int>(strlen(c.data)) + 1, c.param.length);
        EXPECT_EQ(std::string(c.data), std::string(c.param.data, c.param.length - 1));
        EXPECT_EQ('\0', c.param.data[c.param.length - 1]);
    }
}

TEST(HostClient, ConvertParameterKeepsAValueAlreadyInTheClientsEncoding) {
    VELTClient client(-1, nullptr);
    client.SetEncoding(ENC_MIME);
    PARAMETER p = Encoded(ENC_MIME, "AKv/");
    const char* before = p.data;
    client.ConvertParameter(&p, true);
    // Compares the pointers, not the texts: the value must keep its buffer. The table above could
    // not tell an untouched value from one decoded and encoded again.
    EXPECT_EQ(before, p.data);
}

}  // namespace
