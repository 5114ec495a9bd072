/*
 * Turns a folder of card files into pieces ready for upload. The functions share no state; each
 * one's result fits the next one's input: names from the listing, joined to the folder, are paths
 * to read, the content read loses its header, and the rest is split. Both functions that touch the
 * disk empty their output first, so a false return leaves nothing stale in it.
 */
#include "console/template_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console/console_texts.h"
#include "log/log_file.h"

namespace console {

namespace {

const char kExtension[] = ".fng";

bool HasTemplateExtension(const std::string& name) {
    // sizeof counts the NUL, so n is 4; a name that is just ".fng" qualifies.
    const size_t n = sizeof kExtension - 1;
    return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, kExtension) == 0;
}

// stat follows links, so a link to a directory counts as one; a path that stat fails on does not.
bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool ListTemplateFiles(const std::string& folder, std::vector<std::string>* names) {
    names->clear();
    // An empty folder means the root, matching the "/" + name paths built below.
    DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
    if (!dir) return false;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (!HasTemplateExtension(name) || IsDirectory(folder + "/" + name)) continue;
        names->push_back(name);
    }
    closedir(dir);
    // readdir promises no order; this one is by byte, capitals before small letters.
    std::sort(names->begin(), names->end());
    return true;
}

bool ReadTemplateFile(const std::string& path, std::string* content) {
    content->clear();
    if (path.size() + 1 > kMaxTemplatePath) return false;
    // Not blocking, so that a pipe named like a template file cannot hold the console up.
    int fd = OpenFileByMode(path.c_str(), 3, O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[kMaxTemplateRead];
    size_t have = 0;
    // One read may return less than asked, so reading goes on until the end or a full buffer.
    while (have < sizeof buffer) {
        ssize_t n = read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    content->assign(buffer, have);
    return true;
}

std::string TemplateData(const std::string& content) {
    if (content.size() < kCardHeaderSize) return content;
    for (size_t i = 0; i < kCardDigits; ++i) {
        if (content[i] < '0' || content[i] > '9') return content;
    }
    return content.substr(kCardHeaderSize);
}

std::vector<std::string> TemplateChunks(const std::string& data) {
    std::vector<std::string> chunks;
    // 1000 bytes give 384, 384 and 232; 768 give two chunks and no empty third.
    for (size_t at = 0; at < data.size(); at += kTemplateChunk)
        chunks.push_back(data.substr(at, kTemplateChunk));
    if (chunks.empty()) chunks.emplace_back();
    return chunks;
}

}  // namespace console
