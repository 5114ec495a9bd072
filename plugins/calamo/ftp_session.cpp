/*
 * Logs in to an FTP server with libcurl and sends files over the same easy handle, so the
 * connection can be reused between them. Open must succeed before Upload; both run their transfer
 * through Perform, which blocks while libcurl calls Progress and Read on this object. Those
 * callbacks share the upload's state with Upload and Perform: the data pointer, the count sent and
 * the time of the last progress. Perform also turns a failure into the error text, with the
 * password masked.
 */
#include "ftp_session.h"

#include <dlfcn.h>

#include <cctype>
#include <cstring>
#include <mutex>

namespace calamo {

namespace {

// The FTP library is set up once per process and let go when the plug-in is unloaded. The
// library itself (with the TLS, Kerberos and directory libraries it brings) stays loaded
// for good once the plug-in has been: the server unloads and loads plug-ins again whenever
// their settings change, and those libraries are not made to be unloaded.
struct CurlLibrary {
    std::once_flag once;
    bool ready = false;
    CurlLibrary() {
        // Finds the file that holds curl_easy_init; reopening it with RTLD_NOLOAD loads nothing
        // new and just adds the RTLD_NODELETE flag to the copy already in memory.
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) && info.dli_fname)
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    void Start() {
        // Later sessions reuse the first result, and sessions starting at the same moment wait for
        // it.
        std::call_once(once, [this] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    }
    ~CurlLibrary() {
        if (ready) curl_global_cleanup();
    }
};
CurlLibrary curlLibrary;

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string PercentEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // A negative char would give a negative index into kHex. A space becomes "%20", and the
        // byte 0xE9 becomes "%E9".
        const unsigned char c = static_cast<unsigned char>(ch);
        if (Unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Every occurrence of the secret in text replaced by "***".
std::string WithoutSecret(std::string text, const std::string& secret) {
    // An empty search text matches at every position, so the loop below would insert stars without
    // end.
    if (secret.empty()) return text;
    // The search goes on behind the three stars, so a secret made of "*" does not match its own
    // replacement.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

}  // namespace

std::string RemotePath(const std::string& folder, const std::string& name) {
    std::string path;
    // A plain leading slash would only separate the host from the path, leaving the upload
    // relative to the login folder. "/cards//new/" with "1.fng" gives "%2Fcards/new/1.fng".
    if (!folder.empty() && folder[0] == '/') path = "%2F";
    size_t start = 0;
    while (start < folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        if (end > start) path += PercentEncoded(folder.substr(start, end - start)) + "/";
        start = end + 1;
    }
    return path + PercentEncoded(name);
}

std::string UrlHost(const std::string& server) {
    std::string host = server;
    // A colon selects the IPv6 rules, so a name with a port such as "host:2121" is refused for its
    // letters outside the hex digits, while "fe80::1" becomes "[fe80::1]".
    const bool ipv6 = host.find(':') != std::string::npos;
    if (ipv6) {
        if (host.front() != '[') host = "[" + host + "]";
        if (host.size() < 3 || host.back() != ']') return std::string();
        for (size_t i = 1; i + 1 < host.size(); ++i) {
            const char c = host[i];
            if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "";
        }
        return host;
    }
    if (host.empty()) return host;
    // The host goes into the URL unencoded, so characters with a meaning there, such as "/" or
    // "@", have to be refused.
    for (char c : host) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return std::string();
    }
    return host;
}

FtpSession::FtpSession(const std::atomic<bool>& stop, std::chrono::milliseconds connectLimit,
                       std::chrono::milliseconds stallLimit)
    : stop(stop), connectLimit(connectLimit), stallLimit(stallLimit) {}

FtpSession::~FtpSession() {
    if (curl) curl_easy_cleanup(curl);
}

int FtpSession::Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    FtpSession& s = *static_cast<FtpSession*>(self);
    // A nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    if (s.stop.load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    // Perform sets lastUploaded to -1, so the first call counts as a change and restarts the
    // clock. The stall test needs data, so it does not apply during the login.
    if (uploaded != s.lastUploaded) {
        s.lastUploaded = uploaded;
        s.lastProgress = now;
    } else if (s.data && now - s.lastProgress >= s.stallLimit) {
        s.stalled = true;
        return 1;
    }
    return 0;
}

size_t FtpSession::Read(char* buffer, size_t size, size_t count, void* self) {
    FtpSession& s = *static_cast<FtpSession*>(self);
    // Hands out what is left, in pieces: 20,000 bytes with room for 16,384 go out as 16,384 and
    // then 3,616. After that the result is 0, libcurl's sign for the end of the data.
    size_t n = s.data->size() - s.sent;
    if (n > size * count) n = size * count;
    memcpy(buffer, s.data->data() + s.sent, n);
    s.sent += n;
    return n;
}

bool FtpSession::Open(const std::string& server, const std::string& user,
                      const std::string& password) {
    // Kept before anything can fail, because Perform masks this text in its error messages.
    secret = password;
    const std::string host = UrlHost(server);
    if (host.empty()) {
        error = "server name not usable";
        return false;
    }
    curlLibrary.Start();
    curl = curl_easy_init();
    if (!curl) {
        error = "FTP library not available";
        return false;
    }
    url = "ftp://" + host + ":" + std::to_string(kFtpPort) + "/";
    const long connectMs = static_cast<long>(connectLimit.count());
    const long stallMs = static_cast<long>(stallLimit.count());
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    // Direct access: no proxy, whatever the environment names.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // libcurl keeps this pointer, and the ones to this object below, so the session must stay at
    // one address while the handle lives.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    // Active mode: the server connects back to the address of the control connection.
    curl_easy_setopt(curl, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, stallMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &FtpSession::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &FtpSession::Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);

    // Log in and look at nothing: the connection then stays open for the uploads.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // Limits the whole login exchange, not just the connecting; the stall rule in Progress is not
    // active yet.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, connectMs);
    const bool ok = Perform("");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    // Zero lifts the total limit, so a slow upload may go on as long as it makes progress.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    return ok;
}

bool FtpSession::Upload(const std::string& folder, const std::string& name,
                        const std::string& bytes) {
    if (!curl) return false;
    // Only borrowed: Perform returns after the transfer has ended, and the pointer is cleared
    // before the caller's bytes can go away.
    data = &bytes;
    sent = 0;
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    const bool ok = Perform(RemotePath(folder, name).c_str());
    data = nullptr;
    return ok;
}

bool FtpSession::Perform(const char* path) {
    const std::string target = url + path;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    // libcurl may leave the buffer untouched on failure, so an old message must not remain in it.
    curlError[0] = '\0';
    lastUploaded = -1;
    lastProgress = std::chrono::steady_clock::now();
    stalled = false;
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) return true;
    std::string reason = curl_easy_strerror(code);
    if (curlError[0]) reason += std::string(": ") + curlError;
    // Progress aborts for two reasons, and the stalled flag tells them apart.
    if (code == CURLE_ABORTED_BY_CALLBACK)
        reason = stalled ? "no progress, transfer given up" : "stopped";
    long response = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    if (response > 0) reason += " (server answered " + std::to_string(response) + ")";
    error = WithoutSecret(reason, secret);
    return false;
}

}  // namespace calamo
