/*
 * Plays one scanner whose state is shared by the library's entry points and the test commands,
 * each of which takes lock before touching it. Test commands queue documents and set faults, and
 * Process uses them up. An entry point other than GetLastError logs itself, drops the older error
 * through Enter and, where it can be made to fail, asks Take whether a fault is due. The buffers
 * Process hands out stay owned by filled until DeleteOutput gets the record back. Process fails
 * until Init has succeeded, and again after Cleanup.
 */
#include "scanner.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace icar_sim {

namespace {

// The longest a held icarProcess waits for its release.
constexpr std::chrono::seconds kLongestHold(30);

const char kNotConnected[] = "ICAR: scanner not connected";
const char kNotStarted[] = "ICAR: library not initialised";

}  // namespace

// Built on first use, which C++ makes thread-safe, so it does not matter whether an entry point or
// a test command comes first.
Scanner& TheScanner() {
    static Scanner scanner;
    return scanner;
}

void Scanner::Log(const std::string& call) {
    calls.push_back(call);
}

// Must run before SetError in each entry point, as it drops the pending error. The early return
// leaves errorPending set, and SetPropertyNumber relies on that to see that an error of the same
// run is already stored.
void Scanner::Enter(const char* entry) {
    // A run of property calls keeps the first error of the run.
    if (errorPending && strcmp(entry, "icarSetPropertyNumber") == 0 && errorEntry == entry) return;
    errorPending = false;
}

void Scanner::SetError(const char* entry, const std::string& text) {
    errorPending = true;
    errorEntry = entry;
    errorText = text;
    errorTextNull = text.empty();
}

// Uses up one failure; text is written only when one is due. With times at 2, two calls fail and
// the third passes.
bool Scanner::Take(Fault& fault, std::string& text) {
    if (fault.times <= 0) return false;
    --fault.times;
    text = fault.text;
    return true;
}

int Scanner::Init() {
    std::lock_guard<std::mutex> g(lock);
    Log("icarInit");
    Enter("icarInit");
    std::string text;
    // Asked before the plug test, so a due fault is used up and its text wins even while the
    // scanner is unplugged.
    if (Take(initFault, text)) {
        SetError("icarInit", text);
        return 0;
    }
    if (!plugged) {
        SetError("icarInit", kNotConnected);
        return 0;
    }
    initialised = true;
    return 1;
}

int Scanner::SetPropertyNumber(int property, double value) {
    std::lock_guard<std::mutex> g(lock);
    char call[96];
    snprintf(call, sizeof call, "icarSetPropertyNumber(%d,%g)", property, value);
    Log(call);
    Enter("icarSetPropertyNumber");
    std::string text;
    auto f = propertyFaults.find(property);
    if (f != propertyFaults.end() && Take(f->second, text)) {
        // With faults on properties 5 and 7, setting 5 and then 7 fails twice, but the text of 5
        // stays the one GetLastError reports.
        if (!errorPending) SetError("icarSetPropertyNumber", text);
        return 0;
    }
    return 1;
}

int Scanner::ProcessCallback(IcarCallback cb) {
    std::lock_guard<std::mutex> g(lock);
    Log("icarProcessCallback");
    Enter("icarProcessCallback");
    std::string text;
    if (Take(callbackFault, text)) {
        SetError("icarProcessCallback", text);
        return 0;
    }
    callback = cb;
    return 1;
}

int Scanner::Process(IcarOutput* output) {
    IcarCallback report = nullptr;
    bool ok = false;
    {
        std::unique_lock<std::mutex> l(lock);
        Log("icarProcess");
        Enter("icarProcess");
        if (holding && plugged) {
            ++waitingInHold;
            changed.notify_all();
            // The wait gives up lock, so Hold, Plug, Reset and Held can run meanwhile. After a
            // release, an unplugging or the time limit, the read goes on with the tests below,
            // which look at the state as it is then.
            changed.wait_for(l, kLongestHold, [this] { return !holding || !plugged; });
            --waitingInHold;
            changed.notify_all();
        }
        std::string text;
        if (Take(processFault, text)) {
            SetError("icarProcess", text);
        } else if (!plugged) {
            SetError("icarProcess", kNotConnected);
        } else if (!initialised) {
            SetError("icarProcess", kNotStarted);
        } else if (output) {
            Document d = NextDocument();
            Filled f;
            if (d.text) {
                size_t n = d.text->size();
                // A cut beyond the end changes nothing. With 10 bytes and a cut of 4, n becomes 4
                // and five bytes are allocated, the last for the closing zero.
                if (d.cut >= 0 && static_cast<size_t>(d.cut) < n) n = static_cast<size_t>(d.cut);
                f.text = static_cast<char*>(malloc(n + 1));
                memcpy(f.text, d.text->data(), n);
                f.text[n] = '\0';
            }
            if (d.photo) {
                f.photo = static_cast<unsigned char*>(malloc(d.photo->size() + 1));
                memcpy(f.photo, d.photo->data(), d.photo->size());
            }
            // Numbers start at 1 and are not reused, not even after Reset, so an old record cannot
            // be taken for a newer one.
            const intptr_t record = nextRecord++;
            filled[record] = f;
            output->word1 = record;
            output->photo = f.photo;
            output->fields = f.text;
            ok = true;
        } else {
            SetError("icarProcess", "ICAR: no output record");
        }
        report = callback;
    }
    // Called after lock is released, because the mutex is not recursive and a callback that enters
    // the library again would block itself. It runs for failed reads too, once the error or the
    // output is in place.
    if (report) {
        IcarCallbackRecord record{};
        record.result = ok ? 1 : 0;
        report(&record);
    }
    return ok ? 1 : 0;
}

int Scanner::GetLastError(IcarError* error) {
    std::lock_guard<std::mutex> g(lock);
    if (!errorPending) return 0;
    // The pointer aims into errorText, so it holds only until the next SetError changes that
    // string.
    if (error) error->text = errorTextNull ? nullptr : errorText.c_str();
    return 1;
}

int Scanner::DeleteOutput(IcarOutput* output) {
    std::lock_guard<std::mutex> g(lock);
    Log("icarDeleteOutput");
    Enter("icarDeleteOutput");
    if (!output) return 0;
    // Looked up by word1 alone: the buffers freed are those noted in filled, not the pointers in
    // the caller's struct. An unknown number frees nothing, yet the struct is still cleared and
    // the call succeeds.
    auto f = filled.find(output->word1);
    if (f != filled.end()) {
        free(f->second.text);
        free(f->second.photo);
        filled.erase(f);
    }
    *output = IcarOutput{};
    return 1;
}

int Scanner::Cleanup() {
    std::lock_guard<std::mutex> g(lock);
    Log("icarCleanup");
    Enter("icarCleanup");
    // Records not yet handed back stay in filled, so they can still be deleted after this.
    initialised = false;
    callback = nullptr;
    ++cleanups;
    return 1;
}

Document Scanner::NextDocument() {
    // Queued documents go first and do not move the folder position.
    if (!queue.empty()) {
        Document d = std::move(queue.front());
        queue.pop_front();
        return d;
    }
    if (!folderRead) {
        // Set before reading, so an unset variable or an empty folder is not tried again until
        // Reset.
        folderRead = true;
        const char* where = getenv("VELT_SIM_ICAR_DOCUMENTS");
        if (where && *where) folder = FolderDocuments(where);
    }
    if (folder.empty()) return Document{};  // nothing on the glass
    Document d = folder[folderNext % folder.size()];
    // Goes round the folder: with three documents the indexes run 0, 1, 2, 0.
    folderNext = (folderNext + 1) % folder.size();
    return d;
}

void Scanner::Queue(Document document) {
    std::lock_guard<std::mutex> g(lock);
    queue.push_back(std::move(document));
}

void Scanner::Fail(Point point, int property, const std::string& text, int times) {
    std::lock_guard<std::mutex> g(lock);
    // Replaces an earlier fault at the same point instead of adding to it, so times 0 cancels it.
    Fault f{text, times};
    switch (point) {
        case Point::Init:
            initFault = f;
            break;
        case Point::Property:
            propertyFaults[property] = f;
            break;
        case Point::Callback:
            callbackFault = f;
            break;
        case Point::Process:
            processFault = f;
            break;
    }
}

void Scanner::Plug(bool on) {
    std::lock_guard<std::mutex> g(lock);
    // Leaves initialised alone, so a scanner plugged in again reads without a new Init.
    plugged = on;
    changed.notify_all();
}

void Scanner::Hold(bool on) {
    std::lock_guard<std::mutex> g(lock);
    holding = on;
    changed.notify_all();
}

bool Scanner::Held() {
    std::lock_guard<std::mutex> g(lock);
    return waitingInHold > 0;
}

std::vector<std::string> Scanner::Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
}

size_t Scanner::Undeleted() {
    std::lock_guard<std::mutex> g(lock);
    return filled.size();
}

int Scanner::Cleanups() {
    std::lock_guard<std::mutex> g(lock);
    return cleanups;
}

size_t Scanner::Queued() {
    std::lock_guard<std::mutex> g(lock);
    return queue.size();
}

void Scanner::Reset() {
    // Keeps initialised, callback, filled and nextRecord: the program under test may still hold
    // records and expects its set-up to last. Undeleted therefore counts across resets. A held
    // Process is let go, since holding turns false.
    std::lock_guard<std::mutex> g(lock);
    queue.clear();
    folder.clear();
    folderRead = false;
    folderNext = 0;
    plugged = true;
    holding = false;
    initFault = callbackFault = processFault = Fault{};
    propertyFaults.clear();
    errorPending = false;
    calls.clear();
    cleanups = 0;
    changed.notify_all();
}

}  // namespace icar_sim
