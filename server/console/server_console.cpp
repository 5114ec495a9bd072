/*
 * Acts as a client of the server on the local machine over one TCP connection, opened by the first
 * send. Every outgoing message passes through SendText, which adds the closing NUL, lists the text
 * and logs it. Replies are read either by Poll, which shows them, or by DiscardReply, which throws
 * them away during the upload. A lost connection is dropped at once, and the next send opens a new
 * one. The message folder is shared by all consoles and guarded by a lock; the other state belongs
 * to one object, which has no lock of its own.
 */
#include "console/server_console.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/template_files.h"
#include "core/sockets.h"
#include "host/cregistry.h"
#include "host/loader.h"
#include "log/log_file.h"
#include "velt/time_scale.h"

namespace {

const char kConsoleHost[] = "127.0.0.1";
const char kMessageFile[] = "mensajes.txt";
// Room for the ">>> " prefix, one receive and a NUL.
const size_t kReceiveSize = 2043;
const size_t kReplySize = 512;
const std::chrono::milliseconds kReplyWait{10000};

// send may take only part of the data, so the loop goes on from where it stopped and retries after
// a signal. False can therefore mean that part of a message has gone out.
bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A static inside a function is built on first use, so the lock is ready whatever the order of
// start-up.
std::mutex& MessageFolderLock() {
    static std::mutex lock;
    return lock;
}

std::string& MessageFolder() {
    static std::string folder;
    return folder;
}

// The path is built under the lock and returned as a copy, so the caller can open the file without
// holding it. An empty folder leaves the bare name, which is looked up in the current folder.
std::string MessageFilePath() {
    std::lock_guard<std::mutex> lock(MessageFolderLock());
    const std::string& folder = MessageFolder();
    return folder.empty() ? kMessageFile : folder + "/" + kMessageFile;
}

// True when the receive result means the server is gone.
bool ConnectionLost(ssize_t received) {
    return received == 0 ||
           (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

ServerConsole::ServerConsole(PortSource port, LineSink addLine)
    : port(std::move(port)), addLine(std::move(addLine)) {}

ServerConsole::~ServerConsole() {
    Drop();
}

void ServerConsole::Open() {
    SetDeviceIdText(std::to_string(console::kFirstDeviceId));
}

// Keeps the id both as text, for the template store messages, and as a number, for the others. The
// reload is needed because the free messages have the id already filled in.
void ServerConsole::SetDeviceIdText(const std::string& text) {
    deviceIdText = text;
    deviceId = console::DeviceIdFromText(text);
    LoadMessages();
}

void ServerConsole::SetMessageFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(MessageFolderLock());
    MessageFolder() = folder;
}

// False means the file could not be opened, and the messages keep their former texts. A file with
// fewer lines than messages leaves the remaining ones as they were.
bool ServerConsole::LoadMessages() {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(MessageFilePath().c_str(), "r"), &fclose);
    if (!file) return false;
    char line[console::kMaxMessage + 1];
    for (std::string& message : messages) {
        if (!fgets(line, sizeof line, file.get())) break;
        message = console::FormatMessage(line, deviceId);
    }
    return true;
}

const std::string& ServerConsole::MessageText(int i) const {
    static const std::string none;
    if (i < 0 || i >= console::kMessageCount) return none;
    return messages[static_cast<size_t>(i)];
}

void ServerConsole::List(const std::string& line) {
    if (addLine) addLine(line);
}

bool ServerConsole::SendText(const std::string& text) {
    if (sock == -1) {
        // The port is asked for at each new connection, not once, because the listener may not
        // have been bound earlier. 0 or less means there is nothing to connect to yet.
        int p = port ? port() : 0;
        if (p > 0) {
            sock = ConnectTcp(kConsoleHost, std::to_string(p).c_str());
            if (sock != -1) {
                int on = 1;
                // Sends short messages at once instead of holding them back to join them with
                // later ones.
                setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
        }
    }
    if (sock == -1) {
        List("!!! Invalid Socket");
        theLog.WriteLine("Invalid Socket\n");
        return false;
    }
    // A send that fails finds the connection gone: the next send connects again.
    bool sent = SendAll(sock, text.c_str(), text.size() + 1);
    // The text is listed and logged even when the send failed, so a line here does not prove
    // delivery.
    List(text);
    theLog.WriteLine("<<< %s\n", text.c_str());
    if (!sent) Drop();
    return sent;
}

void ServerConsole::SendLine(int i) {
    SendText(MessageText(i));
}

void ServerConsole::SendDisco() {
    SendText(console::DiscoMessage());
}
void ServerConsole::SendRequest() {
    SendText(console::RequestMessage(deviceId));
}
void ServerConsole::SendRegister() {
    SendText(console::RegisterMessage(deviceId));
}
void ServerConsole::SendUnregister() {
    SendText(console::UnregisterMessage(deviceId));
}
void ServerConsole::SendRelease() {
    SendText(console::ReleaseMessage(deviceId));
}
void ServerConsole::SendKeepConnection() {
    SendText(console::KeepConnectionMessage());
}

void ServerConsole::OnWriteCardTest(const std::array<bool, 10>& fingers) {
    // The limited id is kept: after a typed 250 this test and later requests use 199, until the
    // text of the edit changes.
    deviceId = console::ClampDeviceId(deviceId);
    SendText(console::WriteCardMessage(deviceId, fingers));
}

// Clears the device's store, then sends each template file chunk by chunk. After each message that
// was sent it waits for a reply before going on, so the upload keeps pace with the server.
void ServerConsole::OnSendFingerprints() {
    std::string folder;
    CRegistry(kProductKey).ReadString("Huellas", &folder);

    // The upload's messages carry the id as typed; the limit applied below changes only the
    // number.
    const std::string id = deviceIdText;
    if (SendText(console::ClearFingerMessage(id))) DiscardReply();
    deviceId = console::ClampDeviceId(deviceId);

    std::vector<std::string> names;
    if (!console::ListTemplateFiles(folder, &names)) return;
    for (const std::string& name : names) {
        std::string content;
        // A file that cannot be read is passed over and the upload goes on with the next.
        if (!console::ReadTemplateFile(folder + "/" + name, &content)) continue;
        const std::string card = console::CardIdFromFileName(name);
        for (const std::string& chunk : console::TemplateChunks(console::TemplateData(content))) {
            if (SendText(console::SendFingerMessage(id, card, chunk))) DiscardReply();
        }
    }
}

void ServerConsole::DiscardReply() {
    if (sock == -1) return;
    // Waits for one receive and ignores its content. What does not fit in the buffer stays in the
    // socket for the next read.
    pollfd p{sock, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(Scaled(kReplyWait).count()));
    if (ready == 0) return;  // no reply in time: the upload goes on
    if (ready < 0) {
        // A signal only cuts the wait short; the connection is still good and is kept.
        if (errno != EINTR) Drop();
        return;
    }
    char reply[kReplySize];
    if (ConnectionLost(recv(sock, reply, sizeof reply, 0))) Drop();
}

void ServerConsole::Poll() {
    if (sock == -1) return;
    pollfd p{sock, POLLIN, 0};
    // A timeout of 0 returns at once, so the timer that calls this never waits for the server.
    int ready = poll(&p, 1, 0);
    if (ready < 0) {
        if (errno != EINTR) Drop();
        return;
    }
    if (ready == 0) return;
    char received[kReceiveSize];
    ssize_t n = recv(sock, received, sizeof received, 0);
    if (n <= 0) {
        if (ConnectionLost(n)) Drop();
        return;
    }
    // Each receive is cut by itself and starts with its own ">>> ", so a reply that arrives in two
    // pieces shows as two entries.
    for (const std::string& line : console::ReplyLines(received, static_cast<size_t>(n))) {
        List(line);
        theLog.WritePrefixed("", line.c_str());  // the server's bytes, a line end included
    }
}

void ServerConsole::Drop() {
    CloseSocket(sock);
    // -1 marks that there is no connection: SendText connects again, and the two readers return at
    // once.
    sock = -1;
}
