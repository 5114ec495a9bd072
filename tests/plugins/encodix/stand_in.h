#pragma once
// The stand-in encoder library (libhidlibx.so) as tests see it: its control lines, through
// the library's export in this process or through its socket, and its call log.
#include <string>
#include <vector>

namespace encodix_test {

// One ProgCmd call as the stand-in saw it: the three texts handed in, the status it
// answered ("~" when it left the status untouched) and when (ms since it was loaded).
struct EncoderCall {
    std::string command, fieldData, format, status;
    long ms = 0;
};

// The call log in the answer to "log".
std::vector<EncoderCall> ParseCalls(const std::string& answer);
// The commands of a log in order, e.g. "PIGR".
std::string Letters(const std::vector<EncoderCall>& calls);

// The stand-in loaded in this process (dlopen of its file; it stays loaded while this
// object lives).
class StandIn {
  public:
    explicit StandIn(const std::string& path);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool Loaded() const { return command != nullptr; }
    const std::string& Error() const { return error; }
    // Sends one control line; the answer ("OK ..." or "ERR ...").
    std::string Command(const std::string& line) const;
    std::vector<EncoderCall> Calls() const;

  private:
    void* handle = nullptr;
    int (*command)(const char*, char*, int) = nullptr;
    std::string error;
};

}  // namespace encodix_test
