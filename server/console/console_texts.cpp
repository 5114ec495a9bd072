/*
 * Builds the messages the test console sends and cuts what it receives into lines; the functions
 * work on their arguments alone and keep no state between calls. The messages come back without
 * their closing NUL, which the sender adds. Most builders take the device id as a number, while
 * the two for the template store take it as text, so that a typed id goes out unchanged.
 */
#include "console/console_texts.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "velt/errcode.h"
#include "velt/memory.h"

namespace console {

namespace {

// Characters of the device-id edit's first line that are read.
const size_t kDeviceIdChars = 10;

std::string DeviceElement(const char* element, int deviceId) {
    return std::string("<") + element + " DeviceId='" + std::to_string(deviceId) + "'/>";
}

// The encoder's buffer belongs to the caller, so the unique_ptr gives it back through ServerFree
// on every return. A null result becomes an empty string.
std::string Hexa(const std::string& bytes) {
    std::unique_ptr<char, void (*)(void*)> text(
        EncodeBinary(ENC_HEXA, bytes.data(), static_cast<int>(bytes.size())), &ServerFree);
    return text ? std::string(text.get()) : std::string();
}

}  // namespace

int ClampDeviceId(int id) {
    if (id < kFirstDeviceId) return kFirstDeviceId;
    if (id > kLastDeviceId) return kLastDeviceId;
    return id;
}

int DeviceIdFromText(const std::string& text) {
    // Without a line end find_first_of gives npos and the whole text is the line. "150\r\n7" gives
    // 150.
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    line = line.substr(0, kDeviceIdChars);
    long value = strtol(line.c_str(), nullptr, 10);
    // Ten digits can exceed an int where long is wider: 9999999999 gives INT_MAX, while a plain
    // cast would give an unrelated number.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string DiscoMessage() {
    return "<Disco/>";
}
std::string RequestMessage(int deviceId) {
    return DeviceElement("Request", deviceId);
}
std::string RegisterMessage(int deviceId) {
    return DeviceElement("Register", deviceId);
}
std::string UnregisterMessage(int deviceId) {
    return DeviceElement("Unregister", deviceId);
}
std::string ReleaseMessage(int deviceId) {
    return DeviceElement("Release", deviceId);
}
std::string KeepConnectionMessage() {
    return "<Select KeepConnection='1'/>";
}

std::string WriteCardMessage(int deviceId, const std::array<bool, 10>& fingers) {
    std::string text = "<Invoke DeviceId='" + std::to_string(deviceId) +
                       "' Action='WriteCard' Tarjeta='80' Sistema='1234'>" +
                       "<Params BinaryEncoding='HEXA'>";
    for (int i = 0; i < 10; ++i) {
        if (!fingers[static_cast<size_t>(i)]) continue;
        const char digit = static_cast<char>('0' + i);
        text += "<Param Name='Template";
        text += digit;
        text += "'>";
        // Each byte is written as two hex digits, '0' and the finger's digit: finger 3 gives "03"
        // 384 times, which is 768 characters. One digit is enough because the fingers run from 0
        // to 9.
        for (size_t n = 0; n < kTemplateChunk; ++n) {
            text += '0';
            text += digit;
        }
        text += "</Param>";
    }
    text += "</Params></Invoke>";
    return text;
}

std::string ClearFingerMessage(const std::string& deviceIdText) {
    return "<Invoke DeviceId='" + deviceIdText + "' Action='ClearFinger'/>";
}

std::string SendFingerMessage(const std::string& deviceIdText, const std::string& cardId,
                              const std::string& chunk) {
    return "<Invoke DeviceId='" + deviceIdText + "' Action='SendFinger' Id='" + cardId + "'>" +
           "<Params BinaryEncoding='HEXA'><Param Name='Template'>" + Hexa(chunk) +
           "</Param></Params></Invoke>";
}

std::string FormatMessage(const std::string& line, int deviceId) {
    const std::string id = std::to_string(deviceId);
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
        // The test of i + 1 keeps a '%' at the very end of the line as plain text. Other uses of
        // '%' are copied too, since the line is never used as a printf format.
        if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == 'd') {
            text += id;
            ++i;
        } else {
            text += line[i];
        }
    }
    // The cut comes after the replacement because an id such as 100 is longer than the "%d" it
    // replaces.
    if (text.size() > kMaxMessage) text.resize(kMaxMessage);
    return text;
}

std::string CardIdFromFileName(const std::string& name) {
    size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    // "12a3.dat" gives "12"; a name that begins with no digit gives an empty string.
    return name.substr(0, n);
}

std::vector<std::string> ReplyLines(const char* received, size_t length) {
    std::string block = ">>> " + std::string(received, length);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= block.size()) {
        // The length sets the end of the block, so NULs inside it only separate messages: "ab",
        // NUL, "cd" gives ">>> ab" and "cd". Only the first message carries the prefix.
        size_t end = block.find('\0', start);
        if (end == std::string::npos) end = block.size();
        for (size_t at = start; at < end; at += kReplyLineWidth)
            lines.push_back(block.substr(at, std::min(kReplyLineWidth, end - at)));
        // Steps over the NUL. After the last message end is block.size(), so start passes it and
        // the loop ends.
        start = end + 1;
    }
    return lines;
}

}  // namespace console
