#pragma once
// One FTP session of a WriteCard request: connect to the server on port 21 and log in, then
// upload each card file (binary) into the remote folder. Active mode. The password goes to
// the FTP library as an option of its own, never inside a URL, and never into an error text.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>

namespace calamo {

// The port of the FTP service.
constexpr int kFtpPort = 21;

class FtpSession {
  public:
    // connectLimit bounds the connection and the login, stallLimit an upload (or an answer of
    // the server) that makes no progress. A raised stop flag aborts whatever runs.
    FtpSession(const std::atomic<bool>& stop, std::chrono::milliseconds connectLimit,
               std::chrono::milliseconds stallLimit);
    ~FtpSession();
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    // Connects and logs in. False when the server cannot be reached or refuses the login.
    bool Open(const std::string& server, const std::string& user, const std::string& password);
    // Uploads bytes as folder + name: from the root when the folder begins with "/", else
    // from the login folder. False when the upload fails.
    bool Upload(const std::string& folder, const std::string& name, const std::string& bytes);
    // What the last failure was (never holding the password).
    const std::string& Error() const { return error; }

  private:
    static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static size_t Read(char* buffer, size_t size, size_t count, void* self);
    bool Perform(const char* what);

    const std::atomic<bool>& stop;
    const std::chrono::milliseconds connectLimit;
    const std::chrono::milliseconds stallLimit;
    CURL* curl = nullptr;
    std::string url;  // "ftp://host:21/"
    std::string secret;
    std::string error;
    char curlError[256] = {};

    // The upload under way.
    const std::string* data = nullptr;
    size_t sent = 0;
    curl_off_t lastUploaded = -1;
    std::chrono::steady_clock::time_point lastProgress;
    bool stalled = false;
};

// The URL path of a file in a remote folder: the name and each folder part percent-encoded, "%2F"
// in front when the folder begins with "/" (so the path starts at the root), empty parts left out.
std::string RemotePath(const std::string& folder, const std::string& name);

// A server name fit for the URL: letters, digits, ".", "-", "_", or an IPv6 address (put in
// brackets when given without). Empty when the name holds anything else.
std::string UrlHost(const std::string& server);

}  // namespace calamo
