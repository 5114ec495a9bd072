/*
 * Sets up server fixtures for the console tests and recovers from the server's trace log the
 * messages it received. The log text passes through LogTexts, which strips the stamps, then a
 * filter in Received, then Unescaped. WaitReceived repeats that whole pass under WaitUntil, so it
 * sees lines added meanwhile. The remaining helpers handle files, build test bytes and change the
 * working folder, which is shared by the whole process.
 */
#include "console_test_env.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

namespace console_test {

velt_e2e::Settings FingerDevice() {
    return {{"action.ClearFinger.code", 0},
            {"action.SendFinger.code", 0},
            {"action.WriteCard.code", 0}};
}

// Call it before Start: the environment of a running process cannot be changed from here.
void WithoutDisplay(velt_e2e::ServerFixture& server) {
    server.SetEnv("DISPLAY", "");
    server.SetEnv("WAYLAND_DISPLAY", "");
}

bool WaitInService(const velt_e2e::ServerFixture& server, int deviceId, int timeoutMs) {
    velt_e2e::TestClient client(server.Port());
    const std::string id = std::to_string(deviceId);
    return WaitUntil(
        [&] {
            // No reply counts as not ready, and the next try uses the same client. Each try adds a
            // request to the server's log.
            std::string reply = client.Ask("<Request DeviceId='" + id + "'/>").value_or("");
            if (reply.find("Valid='true'") == std::string::npos) return false;
            client.Ask("<Release DeviceId='" + id + "'/>");
            return true;
        },
        timeoutMs);
}

std::vector<std::string> LogTexts(const std::string& logText) {
    std::vector<std::string> texts;
    size_t start = 0;
    while (start < logText.size()) {
        size_t end = logText.find("\r\n", start);
        // A last line without CR LF is still taken, and start then passes the end of the text.
        if (end == std::string::npos) end = logText.size();
        std::string line = logText.substr(start, end - start);
        size_t mark = line.find("]>");
        // The stamp's end must lie within the first 32 characters; a line whose first "]>" comes
        // later is left out.
        if (mark != std::string::npos && mark < 32) texts.push_back(line.substr(mark + 2));
        start = end + 2;
    }
    return texts;
}

std::string Unescaped(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            if (next == 'r' || next == 'n') {
                bytes += next == 'r' ? '\r' : '\n';
                ++i;
                continue;
            }
            // Both hexadecimal digits must be present. "\x0A" becomes the byte 10 and is skipped
            // whole; an escape not known here keeps its backslash.
            if (next == 'x' && i + 3 < text.size()) {
                bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
                i += 3;
                continue;
            }
        }
        bytes += text[i];
    }
    return bytes;
}

std::vector<std::string> Received(const velt_e2e::ServerFixture& server) {
    std::vector<std::string> messages;
    for (const std::string& text : LogTexts(server.Log())) {
        // Position 0 makes rfind a test for the prefix.
        if (text.rfind("Q ", 0) == 0) messages.push_back(Unescaped(text.substr(2)));
    }
    return messages;
}

std::vector<std::string> WaitReceived(const velt_e2e::ServerFixture& server, size_t count,
                                      int timeoutMs) {
    std::vector<std::string> messages;
    // The result is ignored on purpose: after the time is up the caller gets the shorter list and
    // can compare it.
    WaitUntil(
        [&] {
            messages = Received(server);
            return messages.size() >= count;
        },
        timeoutMs);
    return messages;
}

// A file that cannot be opened gives an empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Unsigned, because a negative char would give a negative index. 0x8F gives digits 8 and 15,
    // so "8F".
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string Bytes(size_t count, int first) {
    std::string bytes;
    // Bytes(384, 9) runs from 9 to 255 and goes on from 0.
    for (size_t i = 0; i < count; ++i) bytes += static_cast<char>((first + i) & 0xFF);
    return bytes;
}

WorkingFolder::WorkingFolder(const std::string& dir) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here)) previous = here;
    // If the folder could not be changed, the destructor has nothing to restore.
    if (chdir(dir.c_str()) != 0) previous.clear();
}

WorkingFolder::~WorkingFolder() {
    if (previous.empty()) return;
    int ignored = chdir(previous.c_str());
    (void)ignored;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // Tests once more, so a change during the last sleep still counts.
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace console_test
