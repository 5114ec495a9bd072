// Response collection and the rule that a device answers only the client that invoked it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin_fixture.h"

namespace {

using host_test::ListedDevices;
using host_test::WaitUntil;
using Texts = std::vector<std::string>;

// The tests share one path: Device makes a scripted device, Invoke starts an action on it for a
// client, WaitAnswers waits for the answer without collecting it, and Collect brings it into the
// client's queue, which QueuedTexts shows.
class HostResponses : public ListedDevices {};

// The alphabet repeats every 26 letters: Letters(70) is two whole alphabets, 52 letters, and then
// A to R.
std::string Letters(int n) {  // the scripted device's long text
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

TEST_F(HostResponses, ResponseFormsPerEncoding) {
    // The lengths choose the form: the text of 63 characters is expected as an attribute of
    // Response, the one of 70 as a Param element. A change to either length can move it to the
    // other form and break the expected text.
    const std::string short63(63, 's');
    VELTDriver* d = Device("Reader", {{"action.Read.params", "short=" + short63},
                                      {"action.Read.hex", "bin=00ABFF"},
                                      {"action.Read.text", "long=70"}});
    const std::string id = std::to_string(d->Id());
    // The same three bytes, 00 AB FF, in both encodings. In MIME their 24 bits split into the
    // values 0, 10, 47 and 63, which are A, K, v and /, with no padding because three bytes fill
    // four characters exactly.
    struct {
        int encoding;
        const char* name;
        const char* bytes;
    } cases[] = {{ENC_HEXA, "HEXA", "00ABFF"}, {ENC_MIME, "MIME", "AKv/"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each encoding starts with an empty queue, so the comparison with a
        // single text holds in the second round too.
        VELTClient* client = Client();
        client->SetEncoding(c.encoding);
        Invoke(client, d, "Read");
        ASSERT_TRUE(Collect(client, 1));
        std::string expected = "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" +
                               id + "' Action='Read' short='" + short63 +
                               "' ><Params BinaryEncoding='" + c.name +
                               "'><Param Name='bin' Type='BINARY'>" + c.bytes +
                               "</Param><Param Name='long' Type='TEXT'>" + Letters(70) +
                               "</Param></Params></Response></GenericResponse>";
        EXPECT_EQ((Texts{expected}), client->QueuedTexts());
        EXPECT_FALSE(client->IsPending(d));
    }
}

TEST_F(HostResponses, FailedResponseWithoutParameters) {
    VELTDriver* d = Device("Reader", {}, {{"action.Read.code", ERR_NO_CARD}});
    VELTClient* client = Client();
    Invoke(client, d, "Read");
    ASSERT_TRUE(Collect(client, 1));
    // The code of the failure turns Valid to false and puts a Message before the Response, which
    // closes itself because there are no parameters to hold.
    EXPECT_EQ((Texts{"<GenericResponse Valid='false' ErrorCode='1008'><Message>No card "
                     "found.</Message><Response DeviceId='" +
                     std::to_string(d->Id()) + "' Action='Read' /></GenericResponse>"}),
              client->QueuedTexts());
}

TEST_F(HostResponses, TwoDevicesAnsweringInOnePassKeepThePendingOrder) {
    VELTDriver* first = Device("First");
    VELTDriver* second = Device("Second");
    VELTClient* client = Client();
    VECTOR_PARAMETERS none;
    // The devices are invoked directly and added to the pending list by hand, in the reverse of
    // the order they were made in. An answer order taken from the device list would therefore show
    // up as a failure.
    second->invoke("B", none);
    first->invoke("A", none);
    client->AddPending(second);
    client->AddPending(first);
    // Both devices answer unknown actions at once; wait until both have.
    ASSERT_TRUE(WaitAnswers(2));
    EXPECT_TRUE(client->BuildResponses());
    Texts texts = client->QueuedTexts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("Action='B'"));
    EXPECT_NE(std::string::npos, texts[1].find("Action='A'"));
}

TEST_F(HostResponses, BuildResponsesTellsAboutWaitingEventsToo) {
    VELTClient* client = Client();
    EXPECT_FALSE(client->BuildResponses());
    client->EnqueueEvent("<Event DeviceId='0' Event='Released'/>");
    // No device is pending, so true here means that the queue holds something to send, not that a
    // response was built.
    EXPECT_TRUE(client->BuildResponses());
}

// --- one device, two clients -----------------------------------------------------------------

TEST_F(HostResponses, RunningRequestOfAnotherClientIsNotDeliveredToIt) {
    VELTDriver* d = Device("Shared", {}, {{"action.Slow.delay", 300}, {"action.Fast.code", 0}});
    VELTClient* a = Client();
    VELTClient* b = Client();
    Invoke(a, d, "Slow");
    Invoke(b, d, "Fast");
    // The second invocation takes the device off the first client's pending list at once, while
    // Slow is still running.
    EXPECT_FALSE(a->IsPending(d));
    ASSERT_TRUE(Collect(b, 1));
    EXPECT_NE(std::string::npos, b->QueuedTexts()[0].find("Action='Fast'"));
    // Slow needs 300 ms; without the wait the checks below would pass simply because its answer
    // was not there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // Slow's time has passed
    EXPECT_FALSE(a->BuildResponses());
    // The text of Fast is still queued, and a waiting text can make BuildResponses return true by
    // itself. Only a second text would mean that Slow's answer reached this client.
    EXPECT_FALSE(b->BuildResponses() && b->QueuedTexts().size() > 1);
}

TEST_F(HostResponses, UncollectedResponseOfAnotherClientIsDiscarded) {
    VELTDriver* d = Device("Shared", {}, {{"action.First.code", 0}, {"action.Second.code", 0}});
    VELTClient* a = Client();
    VELTClient* b = Client();
    Invoke(a, d, "First");
    ASSERT_TRUE(WaitAnswers(1));  // answered, not collected
    Invoke(b, d, "Second");
    ASSERT_TRUE(Collect(b, 1));
    // One more pass gives the first answer a chance to turn up late; the count of one below shows
    // that it did not.
    b->BuildResponses();
    Texts texts = b->QueuedTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("Action='Second'"));
    // The dropped answer does not go back to the client that asked for it either.
    EXPECT_FALSE(a->BuildResponses());
}

TEST_F(HostResponses, InvokersOwnUncollectedResponseComesFirst) {
    VELTDriver* d = Device("Own", {}, {{"action.First.code", 0}, {"action.Second.code", 0}});
    VELTClient* b = Client();
    Invoke(b, d, "First");
    ASSERT_TRUE(WaitAnswers(1));  // answered, not collected
    Invoke(b, d, "Second");
    // With the same client invoking twice the earlier answer is kept, in contrast to the test
    // above, so two texts are awaited before the indexing below.
    ASSERT_TRUE(Collect(b, 2));
    Texts texts = b->QueuedTexts();
    EXPECT_NE(std::string::npos, texts[0].find("Action='First'"));
    EXPECT_NE(std::string::npos, texts[1].find("Action='Second'"));
}

}  // namespace
