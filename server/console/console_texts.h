#pragma once
// The texts of the test console: the canned protocol messages it sends, the formatting of
// the free messages of "mensajes.txt", the device id rules and the cutting of replies into
// list lines. No I/O here.
#include <array>
#include <string>
#include <vector>

namespace console {

// Device ids the canned messages address.
constexpr int kFirstDeviceId = 100;
constexpr int kLastDeviceId = 199;
// Number of free messages and the longest one.
constexpr int kMessageCount = 10;
constexpr size_t kMaxMessage = 255;
// Longest line of the reply list.
constexpr size_t kReplyLineWidth = 100;
// Size of one template chunk of the fingerprint upload.
constexpr size_t kTemplateChunk = 384;

// Below 100 gives 100, above 199 gives 199.
int ClampDeviceId(int id);
// The id typed into the device-id edit: the decimal value of its first line, of which at
// most 10 characters are read (0 when it does not begin with a number).
int DeviceIdFromText(const std::string& text);

std::string DiscoMessage();
std::string RequestMessage(int deviceId);
std::string RegisterMessage(int deviceId);
std::string UnregisterMessage(int deviceId);
std::string ReleaseMessage(int deviceId);
std::string KeepConnectionMessage();

// The card-writing test: WriteCard of card 80, system 1234, with one dummy template of 384
// bytes of value i for every finger i that is chosen.
std::string WriteCardMessage(int deviceId, const std::array<bool, 10>& fingers);
// Empties the template store of the device (device id text as typed).
std::string ClearFingerMessage(const std::string& deviceIdText);
// One template chunk for the device's template store; cardId is the card number text.
std::string SendFingerMessage(const std::string& deviceIdText, const std::string& cardId,
                              const std::string& chunk);

// One line of "mensajes.txt" as a free message: every "%d" becomes the device id; the
// result keeps at most 255 characters.
std::string FormatMessage(const std::string& line, int deviceId);

// The card number of a template file: the decimal digits its name begins with.
std::string CardIdFromFileName(const std::string& name);

// The lines a received block shows in the reply list: the block with the ">>> " prefix is
// cut at every NUL into messages and every message into lines of at most 100 characters;
// empty lines are left out.
std::vector<std::string> ReplyLines(const char* received, size_t length);

}  // namespace console
