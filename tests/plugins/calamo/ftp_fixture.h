#pragma once
// FTP for the card-writer tests: a real FTP server (Debian's python3-pyftpdlib, run by a
// script of ours) on 127.0.0.1 port 21, the one port the card writer speaks to.
//
// As root, a test program moves into a network namespace of its own first (call
// PrepareFtpNetwork() at the start of main, before any thread): port 21 is free there and
// parallel test runs never meet. Otherwise it uses 127.0.0.1:21 when it can bind it.
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace calamo_test {

void PrepareFtpNetwork();
// Empty when port 21 can be served; else why the FTP tests cannot run.
const std::string& FtpUnavailable();

// The accounts of the server: one that may write, one that may only read.
extern const char kWriter[];
extern const char kWriterPassword[];
extern const char kReader[];
extern const char kReaderPassword[];

class FtpServer {
  public:
    FtpServer();
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Starts the server on a fresh root folder (with an "incoming" folder) and waits until it
    // listens. False with the reason in Failure().
    bool Start();
    // Stops it (by its pid) and waits for its end; the root folder stays until destruction.
    void Stop();
    bool Running() const { return pid > 0; }
    const std::string& Root() const { return root; }  // ends in "/"
    const std::string& Failure() const { return failure; }

  private:
    std::string root;
    std::string failure;
    pid_t pid = -1;
    int input = -1;  // the server's standard input: closing it ends the server too
};

// A listener on 127.0.0.1:21 that accepts connections and never says a word.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    bool Listening() const { return fd >= 0; }
    // Waits up to timeoutMs for a connection and takes it (kept open, silent).
    bool Accept(int timeoutMs);

  private:
    int fd = -1;
    std::vector<int> peers;
};

// An FTP server on 127.0.0.1:21 that logs anyone in, agrees to everything, and never answers
// an upload ("STOR"): the client waits for a transfer that does not move.
class StallingFtpServer {
  public:
    StallingFtpServer();
    ~StallingFtpServer();
    bool Listening() const { return fd >= 0; }
    // An upload was asked for.
    bool SawUpload() const { return sawUpload.load(); }

  private:
    void Run();

    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> sawUpload{false};
    std::thread thread;
};

}  // namespace calamo_test
