#pragma once
// The device's settings: where card files go (a local folder, or a folder of an FTP server),
// their layout, the length of their names and the FTP account.
#include <optional>
#include <string>

class VeltServer;

namespace calamo {

// Longest "path" value read (the setting's buffer holds 260 bytes with the NUL).
constexpr int kPathSettingSize = 260;
// Longest FTP server, user and password values read (104 bytes with the NUL).
constexpr int kFtpSettingSize = 104;
// Default and largest "LongitudTarjeta".
constexpr int kDefaultCardLength = 16;

struct Settings {
    // Target folder ending in "/"; with FTP the remote folder.
    std::string folder;
    bool ftp = false;
    // "Modo": 0 bare files, any other value one file with a header.
    int mode = 0;
    // "LongitudTarjeta": trailing characters of the card text used as the file name.
    int cardLength = kDefaultCardLength;
    // "ServidorFTP", "UsuarioFTP", "ClaveFTP"; absent when not configured.
    std::optional<std::string> server;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// The folder a "path" value names: empty gives "/" (no FTP); a value beginning with "ftp:"
// (lower case) selects FTP and the rest is the remote folder; "/" is appended unless the
// value ends in "/".
std::string FolderFromPath(const std::string& value, bool* ftp);

// The process's current folder, ending in "/" ("./" when it cannot be told).
std::string CurrentFolder();

// Reads the settings of the device through the host (the device name is the section).
Settings ReadSettings(VeltServer& host, const char* section);

}  // namespace calamo
