// The scanner and matcher calls of the simulation.
#include "uf_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "uf_pictures.h"
#include "uf_sim.h"

namespace ufsim {

// Takes no lock itself; Command calls it with the lock held.
void State::Reset() {
    finger = 0;
    plugged = true;
    serial = "UF20A7X93K";
    width = 260;
    height = 300;
    reportSize = false;
    reportWidth = reportHeight = 0;
    captureDelayMs = 0;
    extractCodes.clear();
    extractSize = 0;
    threshold = 40;
    scores.clear();
    identifyStatus.clear();
    fails.clear();
    initCount = 0;
    // Counts on instead of starting again, so scanner handles given out before the reset are
    // refused afterwards.
    ++generation;
    templateType = 0;
    captured = false;
    capturedFinger = capturedWidth = capturedHeight = 0;
    // matchersMade is left as it is, so a matcher made after the reset does not get the handle of
    // one made before it.
    matchers.clear();
    lastMatcher = 0;
    calls.clear();
}

State& Sim() {
    static State state;  // goes with the library
    return state;
}

// The handle is a number made from the generation, not an address, and must not be dereferenced.
// CheckScanner computes it again and compares, so raising the generation makes older handles
// stale.
uintptr_t ScannerHandleValue(unsigned generation) {
    return static_cast<uintptr_t>(0x5CA000000000ull + generation);
}

// Steps of 16 keep the values apart: n = 1 gives 0x7FA000000010 and n = 2 gives 0x7FA000000020.
uintptr_t MatcherHandleValue(uintptr_t n) {
    return static_cast<uintptr_t>(0x7FA000000000ull + n * 16);
}

namespace {

using Guard = std::lock_guard<std::mutex>;

std::string HandleText(const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%llu",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// Records a call; the caller holds the lock.
void Record(State& s, const char* name, const std::string& args = "") {
    // The kernel's thread id, a plain number that the threads command can print.
    s.calls.push_back(Recorded{name, args, static_cast<long>(syscall(SYS_gettid))});
}

// The status a test asked this call to fail with (0: none).
int Failing(State& s, const char* what) {
    auto f = s.fails.find(what);
    return f == s.fails.end() ? kOk : f->second;
}

// The scanner behind a handle: the library started, the scanner plugged in, the handle of
// the scanner's current generation.
int CheckScanner(State& s, HUFScanner scanner) {
    // Tested first, so a library that is not started is reported as such even when the scanner is
    // unplugged too.
    if (s.initCount == 0) return kNotInitialized;
    if (!s.plugged || reinterpret_cast<uintptr_t>(scanner) != ScannerHandleValue(s.generation))
        return kNoScanner;
    return kOk;
}

// The pointer leads into the map, so use it under the lock and not after the matcher is erased.
MatcherState* FindMatcher(State& s, HUFMatcher matcher) {
    auto m = s.matchers.find(reinterpret_cast<uintptr_t>(matcher));
    return m == s.matchers.end() ? nullptr : &m->second;
}

}  // namespace

// ---- scanner ----

int Init() {
    State& s = Sim();
    Guard g(s.lock);
    // Recorded before any check, here and in the other calls, so the log also shows calls that
    // were refused.
    Record(s, "UFS_Init");
    // Returns before the count goes up, so an Init that was made to fail needs no Uninit.
    if (int f = Failing(s, "init")) return f;
    ++s.initCount;
    return kOk;
}

int Uninit() {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord3");
    if (s.initCount == 0) return kNotInitialized;
    // Starts are counted: after two Inits the first Uninit leaves the library started, and the
    // second stops it.
    --s.initCount;
    return kOk;
}

int ScannerCount(int* count) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord6");
    if (!count) return kError;
    // A failure the test asked for comes before the library and scanner checks, so it shows
    // whatever state they are in.
    if (int f = Failing(s, "count")) return f;
    if (s.initCount == 0) return kNotInitialized;
    *count = s.plugged ? 1 : 0;
    return kOk;
}

int ScannerHandle(int index, HUFScanner* scanner) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord7", std::to_string(index));
    if (!scanner) return kError;
    if (int f = Failing(s, "handle")) return f;
    if (s.initCount == 0) return kNotInitialized;
    // The one simulated scanner sits at index 0.
    if (index != 0 || !s.plugged) return kNoScanner;
    *scanner = reinterpret_cast<HUFScanner>(ScannerHandleValue(s.generation));
    return kOk;
}

int Serial(HUFScanner scanner, char* serial) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord10", HandleText(scanner));
    if (!serial) return kError;
    if (int f = Failing(s, "serial")) return f;
    if (int c = CheckScanner(s, scanner)) return c;
    // The whole 256 bytes: the text, then zeros (none when it fills them).
    memset(serial, 0, 256);
    // Copies at most 256 bytes, so the caller's buffer must hold that many, and a serial number of
    // full length has no closing zero.
    memcpy(serial, s.serial.data(), std::min<size_t>(s.serial.size(), 256));
    return kOk;
}

int SetParameter(HUFScanner scanner, int param, void* value) {
    State& s = Sim();
    Guard g(s.lock);
    // Read ahead of the null check so that the log line can show it; a null pointer is logged as
    // 0. The value is recorded but does not change the simulation.
    const int v = value ? *static_cast<const int*>(value) : 0;
    Record(s, "UFS_Ord13", std::to_string(param) + " " + std::to_string(v));
    if (!value) return kError;
    return CheckScanner(s, scanner);
}

int FingerOn(HUFScanner scanner, int* on) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord15", HandleText(scanner));
    if (!on) return kError;
    if (int f = Failing(s, "fingeron")) return f;
    if (int c = CheckScanner(s, scanner)) return c;
    *on = s.finger != 0 ? 1 : 0;
    return kOk;
}

// Locks twice, once to record and check the call and once to take the picture, with the delay
// between them outside the lock.
int Capture(HUFScanner scanner) {
    State& s = Sim();
    int delay = 0;
    {
        Guard g(s.lock);
        Record(s, "UFS_Ord16", HandleText(scanner));
        if (int f = Failing(s, "capture")) return f;
        if (int c = CheckScanner(s, scanner)) return c;
        delay = s.captureDelayMs;
    }
    // A capture takes its time without holding up the other calls.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Guard g(s.lock);
    // Checked again because another thread may have unplugged or reset the scanner during the
    // delay, which makes this handle stale.
    if (int c = CheckScanner(s, scanner)) return c;
    // Cleared before the finger is looked at, so a capture that times out also drops the picture
    // of the one before it. The finger counts as it is after the delay, so one put on meanwhile is
    // captured.
    s.captured = false;
    if (s.finger == 0) return kTimeout;
    s.captured = true;
    // The finger and size are copied, so later finger or imagesize commands do not alter a picture
    // already taken.
    s.capturedFinger = s.finger;
    s.capturedWidth = s.width;
    s.capturedHeight = s.height;
    return kOk;
}

int ImageInfo(HUFScanner scanner, int* width, int* height, int* resolution) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord24", HandleText(scanner));
    if (!width || !height) return kError;
    if (int f = Failing(s, "imageinfo")) return f;
    if (int c = CheckScanner(s, scanner)) return c;
    if (!s.captured) return kNoImage;
    *width = s.reportSize ? s.reportWidth : s.capturedWidth;
    *height = s.reportSize ? s.reportHeight : s.capturedHeight;
    // The resolution is optional, while a null width or height is refused above.
    if (resolution) *resolution = 500;
    return kOk;
}

int CopyImage(HUFScanner scanner, unsigned char* image) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord25", HandleText(scanner));
    if (!image) return kError;
    if (int f = Failing(s, "copy")) return f;
    if (int c = CheckScanner(s, scanner)) return c;
    if (!s.captured || s.capturedWidth <= 0 || s.capturedHeight <= 0) return kNoImage;
    // Writes capturedWidth * capturedHeight bytes, whatever size a reportsize command makes
    // ImageInfo tell. The image is drawn anew here, as only its finger and size are kept.
    DrawImage(s.capturedFinger, s.capturedWidth, s.capturedHeight, image);
    return kOk;
}

int Settle(HUFScanner scanner) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord28", HandleText(scanner));
    return CheckScanner(s, scanner);
}

int ScannerTemplateType(HUFScanner scanner, int type) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord38", std::to_string(type));
    if (int c = CheckScanner(s, scanner)) return c;
    // Kept even when it is refused, so after a wrong type Extract answers kBadType until the right
    // one is set.
    s.templateType = type;
    return type == UF_TEMPLATE_TYPE ? kOk : kBadType;
}

int Extract(HUFScanner scanner, int maxSize, unsigned char* templ, int* size, int* quality) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFS_Ord49", std::to_string(maxSize));
    if (!templ || !size || !quality) return kError;
    if (int c = CheckScanner(s, scanner)) return c;
    // Taken after the argument and scanner checks, so a call refused there uses up no code, but
    // before the type and image checks, so a queued failure needs no capture.
    if (!s.extractCodes.empty()) {
        int code = s.extractCodes.front();
        s.extractCodes.pop_front();
        if (code != 0) return code;
    }
    if (s.templateType != UF_TEMPLATE_TYPE) return kBadType;
    if (!s.captured || s.capturedWidth <= 0 || s.capturedHeight <= 0) return kNoImage;
    // Widened before multiplying, so the product is not computed as int.
    const size_t pixels = static_cast<size_t>(s.capturedWidth) * s.capturedHeight;
    std::vector<unsigned char> image(pixels);
    DrawImage(s.capturedFinger, s.capturedWidth, s.capturedHeight, image.data());
    unsigned char full[UF_TEMPLATE_SIZE];
    TemplateOfImage(image.data(), s.capturedWidth, s.capturedHeight, full);
    // Clips the copy to 0 up to the template size: a maxSize of 100 gets the first 100 bytes and
    // -5 gets none. The size reported below does not follow this clipping.
    memcpy(templ, full, static_cast<size_t>(std::max(0, std::min(maxSize, UF_TEMPLATE_SIZE))));
    *size = s.extractSize != 0 ? s.extractSize : UF_TEMPLATE_SIZE;
    *quality = QualityOf(s.capturedFinger);
    return kOk;
}

// ---- matcher ----

int CreateMatcher(HUFMatcher* matcher) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFM_Create");
    if (!matcher) return kError;
    if (int f = Failing(s, "create")) return f;
    // Counted up first, so the first matcher has n = 1; numbers of deleted matchers are not used
    // again.
    const uintptr_t handle = MatcherHandleValue(++s.matchersMade);
    s.matchers[handle] = MatcherState();
    s.lastMatcher = handle;
    *matcher = reinterpret_cast<HUFMatcher>(handle);
    return kOk;
}

int DeleteMatcher(HUFMatcher matcher) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFM_Ord2", HandleText(matcher));
    // erase tells how many entries went, so deleting the same handle twice gives kNoMatcher the
    // second time.
    return s.matchers.erase(reinterpret_cast<uintptr_t>(matcher)) ? kOk : kNoMatcher;
}

int IdentifyDone(HUFMatcher matcher) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFM_Ord8", HandleText(matcher));
    return FindMatcher(s, matcher) ? kOk : kNoMatcher;
}

int IdentifyInit(HUFMatcher matcher, const unsigned char* templ, int size) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFM_IdentifyInit", HandleText(matcher) + " " + std::to_string(size));
    MatcherState* m = FindMatcher(s, matcher);
    if (!m) return kNoMatcher;
    if (int f = Failing(s, "identifyinit")) return f;
    // MatcherTemplateType must have set the right type on this matcher before a probe is accepted.
    if (m->type != UF_TEMPLATE_TYPE) return kBadType;
    if (!templ || size <= 0) return kError;
    // Copies the template, so the caller may free or change its buffer before IdentifyNext. A
    // second call replaces the probe.
    m->probe.assign(templ, templ + size);
    m->probeSet = true;
    return kOk;
}

int IdentifyNext(HUFMatcher matcher, const unsigned char* templ, int size, int* match) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFM_IdentifyNext", HandleText(matcher) + " " + std::to_string(size));
    if (!match) return kError;
    *match = 0;
    // match already holds 0 here, so each failure from this point on reads as no match.
    MatcherState* m = FindMatcher(s, matcher);
    if (!m) return kNoMatcher;
    // One status is used up per call on a known matcher, 0 letting the call go on. It comes before
    // the fail command's status and the probe check.
    if (!s.identifyStatus.empty()) {
        int status = s.identifyStatus.front();
        s.identifyStatus.pop_front();
        if (status != 0) return status;
    }
    if (int f = Failing(s, "identifynext")) return f;
    if (!m->probeSet || !templ || size <= 0) return kError;
    int score;
    // A queued score stands in for the comparison, but the probe and a valid template are still
    // required above.
    if (!s.scores.empty()) {
        score = s.scores.front();
        s.scores.pop_front();
    } else {
        // The share of bytes equal at the same place, over the longer of the two.
        const size_t n = std::min(m->probe.size(), static_cast<size_t>(size));
        const size_t longer = std::max(m->probe.size(), static_cast<size_t>(size));
        size_t same = 0;
        for (size_t i = 0; i < n; ++i) same += m->probe[i] == templ[i];
        // The longer length is at least 1 because size is above 0. If 192 bytes agree with the
        // start of a 384-byte probe, the score is 192 * 100 / 384 = 50, a match at the default
        // threshold of 40.
        score = static_cast<int>(same * 100 / longer);
    }
    *match = score >= s.threshold ? 1 : 0;
    return kOk;
}

int Rotate(HUFMatcher matcher, unsigned char* templ, int size) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFM_Ord11", HandleText(matcher) + " " + std::to_string(size));
    if (!FindMatcher(s, matcher)) return kNoMatcher;
    if (int f = Failing(s, "rotate")) return f;
    if (!templ || size < 0) return kError;
    // Reverses the bytes in the caller's buffer, so rotating twice restores the template; a size
    // of 0 changes nothing.
    std::reverse(templ, templ + size);
    return kOk;
}

int MatcherTemplateType(HUFMatcher matcher, int type) {
    State& s = Sim();
    Guard g(s.lock);
    Record(s, "UFM_Ord15", HandleText(matcher) + " " + std::to_string(type));
    MatcherState* m = FindMatcher(s, matcher);
    if (!m) return kNoMatcher;
    // Stored for this matcher alone and even when refused, so IdentifyInit then answers kBadType
    // until the type is put right.
    m->type = type;
    return type == UF_TEMPLATE_TYPE ? kOk : kBadType;
}

}  // namespace ufsim
