// The handler tests' devices and clients.
#include "handler_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "log/log_file.h"
#include "platform/registry.h"
#include "protocol/replies.h"

namespace requests_test {

namespace {

// The folder shared by the test suites of the program. An empty string means it has not been made
// yet, and both SetUpTestSuite and Cleanup rely on that.
std::string& TempDir() {
    static std::string dir;
    return dir;
}

std::string DeviceKey(const std::string& device) {
    return "SOFTWARE\\VELT\\VELTDriver\\" + device;
}

// Removes the temporary folder when the program ends.
class Cleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        if (TempDir().empty()) return;
        std::error_code ignored;
        // The error_code overload does not throw, so a folder that cannot be removed does not
        // disturb the end of the run.
        std::filesystem::remove_all(TempDir(), ignored);
    }
};
::testing::Environment* const cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 makes poll return at once, so this only asks whether input is there now.
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

// Runs for each suite, but only the first call makes the folder. If mkdtemp fails, TempDir stays
// empty and the next suite tries again.
void Handlers::SetUpTestSuite() {
    if (!TempDir().empty()) return;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velt-requests-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    TempDir() = made;
    setenv("VELT_REGISTRY", (TempDir() + "/registry.reg").c_str(), 1);
    reg::SetRegistryPath(TempDir() + "/registry.reg");
    theLog.SetPath((TempDir() + "/trace.log").c_str());
}

void Handlers::SetUp() {
    // Device keys lie below SOFTWARE, so each test starts without the devices of the one before.
    reg::DeleteKey("SOFTWARE");
}

void Handlers::TearDown() {
    lstVELTClient.DeleteAll();
    lstVELTDriver.DeleteAll();
    for (auto& p : peers) close(p.second);
}

VELTDriver* Handlers::Device(const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& texts,
                             const std::vector<std::pair<std::string, int>>& numbers) {
    // The registry values are written before the driver is constructed, so they are in place when
    // its worker thread sets the device up.
    EXPECT_TRUE(reg::SetString(DeviceKey(name), "", SCRIPTED_PATH));
    for (auto& t : texts) EXPECT_TRUE(reg::SetString(DeviceKey(name), t.first.c_str(), t.second));
    for (auto& n : numbers) EXPECT_TRUE(reg::SetDword(DeviceKey(name), n.first.c_str(), n.second));
    auto* d = new VELTDriver(&host, name.c_str(), SCRIPTED_PATH);
    EXPECT_TRUE(d->Ready());
    lstVELTDriver.Add(d);
    // A device reports "Error" until its worker thread has set it up.
    bool scriptedStatus = false;
    // A test that scripts "Status", or sets "Ready" to 0, may never see "Ready". Waiting would
    // then use up the 3 seconds and add a failure, so the wait is skipped.
    for (auto& t : texts) scriptedStatus |= t.first == "Status";
    for (auto& n : numbers) scriptedStatus |= n.first == "Ready" && n.second == 0;
    if (!scriptedStatus) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            VECTOR_PARAMETERS status;
            d->getStatus(status);
            PARAMETER* value = status.Find("Value");
            if (value && ParameterText(*value) == "Ready") break;
            // Checked after the status, so the device is asked at least once. A timeout marks the
            // test as failed but still returns the device.
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "device " << name << " did not become ready";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return d;
}

// Builds a client on one end of a socket pair and keeps the other end in peers, where Send and
// Take play the remote side. With link set, the client gets no address.
VELTClient* Handlers::Client(bool link, int hostPart, int port) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // hostPart is the lowest byte and must stay within 0 to 255; 256 would change the byte above
    // it from 2 to 3.
    address.sin_addr.s_addr = htonl((192u << 24) | (0u << 16) | (2u << 8) | hostPart);
    auto* c = new VELTClient(fds[0], link ? nullptr : &address);
    peers[c] = fds[1];
    lstVELTClient.Add(c);
    return c;
}

void Handlers::Send(VELTClient* client, const std::string& message) {
    std::string bytes = message + '\0';
    // Writing and receiving happen on the same thread, so the message must fit the socket buffer;
    // otherwise the blocking write would wait for a reader that never runs.
    ASSERT_EQ(write(peers[client], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    while (Readable(client->GetSocket())) ASSERT_GT(client->Receive(messages), 0);
}

// Collects answers until n have come or ms have passed, so it can return fewer than n, or more if
// several arrive together. Bytes of an unfinished answer stay in unread for the next call.
Texts Handlers::Take(VELTClient* client, size_t n, int ms) {
    Texts texts;
    int fd = peers[client];
    std::string& rest = unread[client];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Repeated on every pass, because an answer may become ready only while this loop is
        // waiting.
        client->BuildResponses();
        EXPECT_GE(client->Flush(), 0);
        char buffer[4096];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) rest.append(buffer, got);
        size_t nul;
        // Each zero byte ends one answer: from "ab", zero, "cd", the text "ab" is returned and
        // "cd" stays in rest until its own zero arrives.
        while ((nul = rest.find('\0')) != std::string::npos) {
            texts.push_back(rest.substr(0, nul));
            rest.erase(0, nul + 1);
        }
        if (texts.size() >= n || std::chrono::steady_clock::now() >= end) return texts;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Texts Handlers::Ask(VELTClient* client, const std::string& message, size_t n, int ms) {
    Send(client, message);
    return Take(client, n, ms);
}

std::string Handlers::Id(VELTDriver* d) {
    return std::to_string(d->Id());
}

std::string Reply(int code, int deviceId) {
    return BuildGenericResponse(code, "", deviceId);
}

std::string Reply(int code, const std::string& deviceId) {
    // stoi throws on text that does not begin with a number, so pass an id as Handlers::Id returns
    // it.
    return Reply(code, std::stoi(deviceId));
}

}  // namespace requests_test
