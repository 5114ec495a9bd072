#pragma once
// The simulation's state, shared by the calls (uf_state.cpp) and the commands
// (uf_commands.cpp). Every access holds `lock`.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ufsim {

struct Recorded {
    std::string name;
    std::string args;
    long thread = 0;  // the calling thread's id (gettid)
};

struct MatcherState {
    int type = 0;
    bool probeSet = false;
    std::vector<unsigned char> probe;
};

struct State {
    std::mutex lock;

    // What the tests set.
    int finger = 0;  // identity of the finger on the scanner, 0 for none
    bool plugged = true;
    std::string serial;  // up to 256 bytes, handed out whole
    int width = 0, height = 0;
    bool reportSize = false;  // the image information tells reportWidth x reportHeight
    int reportWidth = 0, reportHeight = 0;
    int captureDelayMs = 0;
    std::deque<int> extractCodes;      // answered by the next extractions, in turn
    int extractSize = 0;               // size the extraction reports (0: the real one)
    int threshold = 0;                 // score from which IdentifyNext matches
    std::deque<int> scores;            // scores of the next candidates, in turn
    std::deque<int> identifyStatus;    // statuses of the next IdentifyNext calls
    std::map<std::string, int> fails;  // call -> status it answers instead of working

    // The scanner.
    int initCount = 0;
    unsigned generation = 1;  // changes at every replug: old handles stop working
    int templateType = 0;
    bool captured = false;
    int capturedFinger = 0, capturedWidth = 0, capturedHeight = 0;

    // The matchers.
    std::map<uintptr_t, MatcherState> matchers;
    uintptr_t matchersMade = 0;
    uintptr_t lastMatcher = 0;

    std::vector<Recorded> calls;

    State() { Reset(); }
    void Reset();
};

State& Sim();

// The handle value of the scanner of a generation, and of the n-th matcher.
uintptr_t ScannerHandleValue(unsigned generation);
uintptr_t MatcherHandleValue(uintptr_t n);

}  // namespace ufsim
