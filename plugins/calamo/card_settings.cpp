/*
 * Builds a Settings value from the host's configuration, keeping defaults for the folder, the mode
 * and the name length when their keys give nothing usable. ReadSettings fetches texts through
 * ReadText and hands the path to FolderFromPath, which also decides between local and FTP. The
 * account texts stay optional, so a key that is not set differs from an empty one.
 */
#include "card_settings.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "velt/contract.h"

namespace calamo {

namespace {

const char kFtpPrefix[] = "ftp:";

std::optional<std::string> ReadText(VeltServer& host, const char* section, const char* key,
                                    int capacity) {
    std::vector<char> buffer(static_cast<size_t>(capacity), '\0');
    int size = capacity;
    if (!host.getString(section, key, buffer.data(), &size)) return std::nullopt;
    // Ensures a terminator inside the buffer, so the text has at most capacity - 1 characters.
    buffer[static_cast<size_t>(capacity) - 1] = '\0';
    return std::string(buffer.data());
}

}  // namespace

std::string FolderFromPath(const std::string& value, bool* ftp) {
    *ftp = false;
    if (value.empty()) return "/";
    std::string folder = value;
    if (folder.back() != '/') folder += '/';
    // Tested after the slash was added: "ftp:" alone becomes "ftp:/" and then "/", while
    // "ftp:cards" becomes "cards/".
    if (folder.compare(0, sizeof kFtpPrefix - 1, kFtpPrefix) == 0) {
        *ftp = true;
        folder.erase(0, sizeof kFtpPrefix - 1);
    }
    return folder;
}

std::string CurrentFolder() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // The buffer doubles from 4096 bytes while the path does not fit, up to 1 MiB.
        if (errno != ERANGE || buffer.size() >= (1u << 20)) return "./";
        buffer.resize(buffer.size() * 2);
    }
    bool ftp = false;
    return FolderFromPath(buffer.data(), &ftp);
}

Settings ReadSettings(VeltServer& host, const char* section) {
    Settings s;
    s.folder = CurrentFolder();
    if (std::optional<std::string> path = ReadText(host, section, "path", kPathSettingSize))
        s.folder = FolderFromPath(*path, &s.ftp);

    int value = 0;
    if (host.getInt(section, "Modo", &value)) s.mode = value;
    value = 0;
    if (host.getInt(section, "LongitudTarjeta", &value) && value >= 1 &&
        value <= kDefaultCardLength)
        s.cardLength = value;

    s.server = ReadText(host, section, "ServidorFTP", kFtpSettingSize);
    s.user = ReadText(host, section, "UsuarioFTP", kFtpSettingSize);
    s.password = ReadText(host, section, "ClaveFTP", kFtpSettingSize);
    return s;
}

}  // namespace calamo
