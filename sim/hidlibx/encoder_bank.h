#pragma once
// The simulated card encoders behind the stand-in libhidlibx.so: one encoder per port
// number, driven by one-letter commands through ProgCmd and set up by tests with text lines.
//
// Commands (the command buffer; field data and format are the other two text buffers):
//   "P"  select the encoder on the port given in decimal in the field data
//   "I"  initialise the selected encoder
//   "G"  the format it holds, into the format buffer
//   "S"  set up the format given
//   "F"  hold the format given (it must have been set up)
//   "R"  the card's data into the field data
//   "W"  store the field data on the card
// Status codes: "0" done, "1" no card, "2" port not available, "3" bad format or command,
// "4" not initialised; each with a short English message.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hidlibx {

// Sizes of the five buffers a caller hands to ProgCmd.
constexpr size_t kCommandSize = 32;
constexpr size_t kFieldDataSize = 256;
constexpr size_t kFormatSize = 32;
constexpr size_t kStatusCodeSize = 16;
constexpr size_t kStatusMessageSize = 66;

class EncoderBank {
  public:
    EncoderBank();

    // One ProgCmd call. selectedPort is the calling thread's encoder (0 = none yet).
    void Call(int& selectedPort, char* command, char* fieldData, char* format, char* statusCode,
              char* statusMessage);

    // One control line (see Help()); the answer is "OK ..." or "ERR <reason>".
    std::string Command(const std::string& line);
    static std::string Help();

  private:
    struct Encoder {
        bool plugged = true;
        bool initialised = false;
        std::string held = "A";   // the format in use
        std::string setUp = "A";  // the format prepared by "S"
        bool card = false;
        std::string cardData;
    };
    // The next `count` calls of a command answer this instead of their own outcome.
    struct Injected {
        int count = 0;
        bool untouched = false;  // status and message buffers are left as they are
        std::string status;
        std::string message;
    };
    struct Result {
        std::string status;
        std::string message;
        bool setField = false;
        std::string field;
        bool setFormat = false;
        std::string format;
    };
    struct CallRecord {
        std::string command, fieldData, format, status;
        int64_t ms;
    };

    void Reset();  // caller holds mtx
    Result Perform(int& selectedPort, const std::string& command, const std::string& field,
                   const std::string& format);  // caller holds mtx
    std::string CallLog() const;                // caller holds mtx

    mutable std::mutex mtx;
    std::map<int, Encoder> encoders;
    std::map<std::string, Injected> injected;
    std::map<std::string, int> delays;  // milliseconds before a command answers
    std::vector<CallRecord> calls;
};

}  // namespace hidlibx
