#pragma once
// The stand-in scanner behind the library's entry points: one scanner reading made-up
// documents, told by test commands what to read next and where to fail.
//
// An error set by an entry point stays pending until a call of another entry point
// (icarGetLastError reads it and leaves it; a run of icarSetPropertyNumber calls keeps the
// first error of the run). Unplugged, icarInit and icarProcess fail. The progress callback
// runs during icarProcess with its fourth word 1 on success, 0 on failure.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "documents.h"
#include "icar_api.h"

namespace icar_sim {

enum class Point { Init, Property, Callback, Process };

class Scanner {
  public:
    // --- entry points ---
    int Init();
    int SetPropertyNumber(int property, double value);
    int ProcessCallback(IcarCallback callback);
    int Process(IcarOutput* output);
    int GetLastError(IcarError* error);
    int DeleteOutput(IcarOutput* output);
    int Cleanup();

    // --- test commands ---
    void Queue(Document document);
    // An error at a point (property: its number) for the next `times` calls (0: none);
    // an empty text is handed out as NULL.
    void Fail(Point point, int property, const std::string& text, int times);
    void Plug(bool plugged);
    void Hold(bool hold);
    bool Held();  // an icarProcess waits in a hold now
    std::vector<std::string> Calls();
    size_t Undeleted();  // records icarProcess filled that were not handed back
    int Cleanups();
    size_t Queued();
    void Reset();

  private:
    struct Fault {
        std::string text;
        int times = 0;
    };
    struct Filled {
        char* text = nullptr;
        unsigned char* photo = nullptr;
    };

    // Callers hold lock.
    void Log(const std::string& call);
    void Enter(const char* entry);
    void SetError(const char* entry, const std::string& text);
    bool Take(Fault& fault, std::string& text);
    Document NextDocument();
    void FreeAll();

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Document> queue;
    std::vector<Document> folder;
    bool folderRead = false;
    size_t folderNext = 0;
    bool plugged = true;
    bool initialised = false;
    bool holding = false;
    int waitingInHold = 0;
    IcarCallback callback = nullptr;
    Fault initFault, callbackFault, processFault;
    std::map<int, Fault> propertyFaults;
    bool errorPending = false;
    std::string errorText;
    bool errorTextNull = false;
    std::string errorEntry;
    std::vector<std::string> calls;
    std::map<intptr_t, Filled> filled;
    intptr_t nextRecord = 1;
    int cleanups = 0;
};

Scanner& TheScanner();

// Runs one test command line; the answer is "OK ..." or "ERR <reason>".
std::string Command(const std::string& line);

}  // namespace icar_sim
