#pragma once
// A serial RFID reader of either dialect, as bytes in and answers out: it cuts the host's
// bytes into frames (start byte 0x01, length, two header bytes, command, data, two check
// bytes), keeps what lies outside frames, answers each frame from its tag and its
// switches, and records every frame. It answers only while the line is 8N1 at its own rate.
//
// Transpo: version (0xE0) and 4-byte tag blocks (read 0x20, write 0x21).
// Lowband: application list (application 1, 0x40), tag read (6: 0x41, 0x61), tag write
// (6: 0x62), outputs (1: 0x43) and application set-up (2-5 and 7: 0x49).
//
// Safe to use from several threads (the pty's pump and the test).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "line_settings.h"

namespace frame_reader {

enum class Dialect { Transpo, Lowband };

// The line as the host set it.
using velt_sim::LineSettings;

// Bytes to send after a delay (from the previous chunk, or from the frame answered).
struct Chunk {
    int delayMs = 0;
    std::string bytes;
};

struct RecordedFrame {
    std::chrono::steady_clock::time_point time;
    int rate = 0;
    bool eightN1 = false;
    uint8_t header1 = 0;
    uint8_t header2 = 0;  // Lowband: the application id
    uint8_t command = 0;
    std::string data;
    bool answered = false;
};

// Ways the reader misbehaves, each until switched off.
struct Switches {
    bool silent = false;        // answers nothing
    bool swappedCheck = false;  // the two check bytes of each answer swapped
    bool shortAnswers = false;  // answers carry half their data bytes
    bool splitAnswer = false;   // each answer in two halves, kSplitGapMs apart
    bool lateAnswer = false;    // each answer kLateMs after its command (after the host's window)
    bool duplicateAnswer = false;  // each answer sent twice in a row
    bool noTag = false;            // no tag on the reader
    bool wrongEcho = false;        // Lowband: a tag write's echo differs (nothing written)
};

constexpr int kSplitGapMs = 300;
constexpr int kLateMs = 2500;

// Names of the switches for command lines: "silent", "swapped-check", "short-answers",
// "split-answer", "late-answer", "duplicate-answer", "no-tag", "wrong-echo".
bool SetSwitchByName(Switches& s, const std::string& name, bool on);

class ReaderModel {
  public:
    explicit ReaderModel(Dialect dialect, int rate = 9600);

    Dialect GetDialect() const { return dialect; }
    int Rate() const;
    void SetRate(int rate);
    Switches GetSwitches() const;
    void SetSwitches(const Switches& s);
    // Leaves the next n frames that would be answered unanswered.
    void SkipNext(int n = 1);

    // Host bytes in; answers out.
    std::vector<Chunk> Input(const std::string& bytes, const LineSettings& line);

    // --- what the host did ---
    std::vector<RecordedFrame> Frames() const;
    size_t FrameCount() const;
    // Waits until a frame after the first `from` ones satisfies the test (any frame when
    // none is given); true when one did within the time.
    bool WaitForFrame(size_t from, std::chrono::milliseconds timeout,
                      const std::function<bool(const RecordedFrame&)>& test = nullptr) const;
    std::string Outside() const;  // bytes outside frames, in order
    void ClearRecords();

    // --- Transpo ---
    std::array<uint8_t, 4> Block(int n) const;  // zeros when never written
    void SetBlock(int n, const std::array<uint8_t, 4>& bytes);
    // Version answer: minor and major number, a count, a serial-number text.
    void SetVersion(uint8_t minor, uint8_t major, uint8_t count, const std::string& serial);

    // --- Lowband ---
    uint64_t Tag() const;
    void SetTag(uint64_t number);
    void SetApplications(const std::vector<std::array<uint8_t, 3>>& list);
    int Output(int n) const;  // 1 on, 2 off, 0 never set
    int OutputCommands() const;
    std::vector<int> SetUps() const;  // applications that received the set-up, in order

  private:
    // Answer data for a frame; false when the reader does not answer it.
    bool Answer(const RecordedFrame& f, uint8_t& h1, uint8_t& h2, std::string& data);
    bool AnswerTranspo(const RecordedFrame& f, uint8_t& h2, std::string& data);
    bool AnswerLowband(const RecordedFrame& f, std::string& data);
    std::vector<Chunk> Shape(const std::string& frame) const;

    const Dialect dialect;
    mutable std::mutex mtx;
    mutable std::condition_variable recorded;
    int rate;
    Switches switches;
    int skip = 0;
    std::string pending;
    std::string outside;
    std::vector<RecordedFrame> frames;

    std::map<int, std::array<uint8_t, 4>> blocks;
    std::string version;  // answer data of 0xE0

    uint64_t tag = 0;
    std::vector<std::array<uint8_t, 3>> applications;
    std::map<int, int> outputs;
    int outputCommands = 0;
    std::vector<int> setUps;
};

// A frame of the protocol: 01, length (n + 8, low byte first), h1, h2, command, data,
// X (exclusive-or of all bytes before), ~X.
std::string BuildFrame(uint8_t h1, uint8_t h2, uint8_t command, const std::string& data);

}  // namespace frame_reader
