// The simulated sensors: a table of sensors with serial numbers, a synthetic finger (finger
// k is a fixed ridge pattern drawn from k, so one finger always gives the same image and
// two fingers differ), presence statuses played from a library thread during a capture,
// failing calls on demand and a count of every call.
#include "lumi_state.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace lumisim {

namespace {

// What test commands can change. Capture works on a copy, and "reset" puts these defaults back by
// assigning a fresh object.
struct Settings {
    int sensors = 1;
    std::string serial = "LM7Q20D4";
    int width = 320;
    int height = 480;
    int finger = 1;  // 0: none on the sensor, captures fail
    std::vector<int> presence{5, 9};
    int delayMs = 0;
    uint32_t capsValue = 0;
};

// Shared by the library calls and the test commands; lock guards every member. It must not be held
// while a callback of the program runs, since that callback may call the library again.
struct State {
    std::mutex lock;
    Settings settings;
    std::map<std::string, int> calls;
    std::map<std::string, int> failures;       // name -> failures left (-1: always)
    std::map<int, LumiPresenceCallback> open;  // handle -> its presence callback
    // Only counts up, even over a reset, so a closed handle does not become valid again.
    int nextHandle = 1;
    int capturing = 0;
    // Captures that began while another was still running.
    int overlaps = 0;
    LumiPresenceCallback lastCallback = nullptr;
};

State& S() {
    static State state;
    return state;
}

// Counts the call; true when it is to fail. Lock held.
bool Fails(State& s, const char* name) {
    // Counted before the failure is decided, so failed calls show up in "count" too.
    ++s.calls[name];
    auto it = s.failures.find(name);
    if (it == s.failures.end() || it->second == 0) return false;
    // With 2 failures left, two calls fail and the third passes, its entry staying at 0. A
    // negative number is not counted down, so it fails every time.
    if (it->second > 0) --it->second;
    return true;
}

constexpr int kFailed = 1;
// Also returned when a pointer the call needs is null, in the calls that take an open handle.
constexpr int kBadHandle = 2;

// Fills width * height bytes, row by row, with a striped ellipse on white. For finger 1 at 320 x
// 480 the stripes have a period of 8 pixels, and the ellipse has its centre at (160, 192) and
// half-axes of 112 and 192.
void DrawFinger(int finger, int width, int height, unsigned char* image) {
    const double angle = finger * 0.61;
    const double period = 7.0 + finger % 5;
    const double cx = width / 2.0 + (finger % 3 - 1) * width / 8.0;
    const double cy = height / 2.0 + (finger % 2 ? -1 : 1) * height / 10.0;
    const double rx = width * 0.35, ry = height * 0.4;
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            unsigned char v = 255;
            if (dx * dx + dy * dy <= 1.0) {
                const double phase = (x * c + y * s) / period * 6.283185307179586 + finger;
                // The sine keeps this between 18 and 238, so it fits a byte and is never as bright
                // as the background of 255.
                v = static_cast<unsigned char>(128 + std::lround(110 * std::sin(phase)));
            }
            image[static_cast<size_t>(y) * width + x] = v;
        }
    }
}

std::string Answer(int value) {
    return "OK " + std::to_string(value);
}

}  // namespace

int QueryNumberDevices(unsigned int* count) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // Fails stands first in the condition so that the call is counted even when the pointer is
    // null.
    if (Fails(s, "LumiQueryNumberDevices") || !count) return kFailed;
    *count = static_cast<unsigned int>(s.settings.sensors);
    return 0;
}

int QueryDevice(unsigned int index, unsigned char* record) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (Fails(s, "LumiQueryDevice") || !record ||
        index >= static_cast<unsigned int>(s.settings.sensors))
        return kFailed;
    memset(record, 0, LUMI_RECORD_SIZE);
    // The id is a fixed base plus the index; Init takes the same base off again, so both must
    // change together.
    const uint32_t id = 0x4C000000u + index;
    memcpy(record, &id, sizeof id);
    std::string serial = s.settings.serial;
    // Keeps serial numbers apart: the sensor at index 2 is "LM7Q20D4-2" by default.
    if (index > 0) serial += "-" + std::to_string(index);
    // Copies at most one byte less than the room left, so the zero from the memset above always
    // ends a long serial.
    strncpy(reinterpret_cast<char*>(record) + LUMI_RECORD_SERIAL_OFFSET, serial.c_str(),
            LUMI_RECORD_SIZE - LUMI_RECORD_SERIAL_OFFSET - 1);
    return 0;
}

int Init(unsigned int deviceId, int* handle) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // The subtraction is unsigned, so an id below the base wraps to a huge number and one
    // comparison refuses both sides of the range.
    if (Fails(s, "LumiInit") || !handle ||
        deviceId - 0x4C000000u >= static_cast<unsigned int>(s.settings.sensors))
        return kFailed;
    *handle = s.nextHandle++;
    // Being a key in open is what makes a handle valid; the callback stays null until SetOption
    // gives one.
    s.open[*handle] = nullptr;
    return 0;
}

int SetOption(int handle, int option, void* value) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (Fails(s, "LumiSetOption")) return kFailed;
    auto it = s.open.find(handle);
    if (it == s.open.end()) return kBadHandle;
    // value is the function's address itself, not a pointer to it, and null switches the statuses
    // off. Other options are accepted without effect.
    if (option == LUMI_OPTION_PRESENCE) {
        it->second = reinterpret_cast<LumiPresenceCallback>(value);
        s.lastCallback = it->second;
    }
    return 0;
}

int GetVersionInfo(int handle, unsigned char* info) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (Fails(s, "LumiGetVersionInfo")) return kFailed;
    if (!s.open.count(handle) || !info) return kBadHandle;
    memset(info, 0, LUMI_VERSION_SIZE);
    // Takes 20 bytes with the closing zero, which LUMI_VERSION_SIZE has to hold.
    strcpy(reinterpret_cast<char*>(info), "stand-in sensor 1.0");
    return 0;
}

int GetDeviceCaps(int handle, unsigned char* caps) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (Fails(s, "LumiGetDeviceCaps")) return kFailed;
    if (!s.open.count(handle) || !caps) return kBadHandle;
    memset(caps, 0, LUMI_CAPS_SIZE);
    memcpy(caps + LUMI_CAPS_CALLBACK_OFFSET, &s.settings.capsValue, sizeof(uint32_t));
    return 0;
}

int GetImageParams(int handle, int* width, int* height, int* bitsPerPixel, int* dpi) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    if (Fails(s, "LumiGetImageParams")) return kFailed;
    // Width and height are required; the other two may be null and are then skipped.
    if (!s.open.count(handle) || !width || !height) return kBadHandle;
    *width = s.settings.width;
    *height = s.settings.height;
    if (bitsPerPixel) *bitsPerPixel = 8;
    if (dpi) *dpi = 500;
    return 0;
}

int Capture(int handle, unsigned char* image, int* spoof, LumiCaptureCallback callback) {
    State& s = S();
    Settings now;
    LumiPresenceCallback presence = nullptr;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Tested before Fails, unlike in the other calls: a capture on a bad handle is not counted
        // and uses up no failure.
        if (!s.open.count(handle) || !image) return kBadHandle;
        // Must come before the increment, or each capture would count itself as an overlap.
        if (s.capturing > 0) ++s.overlaps;
        ++s.capturing;
        if (Fails(s, "LumiCapture")) {
            --s.capturing;
            return kFailed;
        }
        // Copied under lock, so a test command during the delay cannot change the size or finger
        // of a capture already running.
        now = s.settings;
        presence = s.open[handle];
    }
    // The presence statuses come from a thread of the library, over before the capture ends.
    std::thread reporter([&] {
        for (int status : now.presence)
            if (presence) presence(status);
    });
    // Runs beside the reporter thread, so the delay is the least time a capture takes, not an
    // addition to the time the callbacks need.
    if (now.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(now.delayMs));
    // The thread uses now and presence by reference, so it has to end before they go out of scope.
    reporter.join();
    // Called before the image is drawn, and also when no finger is set and the capture fails.
    if (callback) callback(1);
    int result = kFailed;
    if (now.finger != 0 && now.width > 0 && now.height > 0) {
        DrawFinger(now.finger, now.width, now.height, image);
        if (spoof) *spoof = 0;
        result = 0;
    }
    std::lock_guard<std::mutex> g(s.lock);
    --s.capturing;
    return result;
}

int Close(int handle) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    // Counted directly instead of through Fails, so "fail LumiClose" has no effect. Exit does the
    // same.
    ++s.calls["LumiClose"];
    return s.open.erase(handle) ? 0 : kBadHandle;
}

int Exit() {
    State& s = S();
    // Open handles are left as they are, so "open" still shows those the program did not close.
    std::lock_guard<std::mutex> g(s.lock);
    ++s.calls["LumiExit"];
    return 0;
}

std::string Command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    State& s = S();
    // Handled before lock is taken below, because the callback may call library functions that
    // take it themselves.
    if (word == "call") {
        // The presence callback last set, called from a thread of the library now.
        int status = 0;
        in >> status;
        LumiPresenceCallback callback;
        {
            std::lock_guard<std::mutex> g(s.lock);
            callback = s.lastCallback;
        }
        if (!callback) return "ERR no callback set";
        int result = 0;
        // Joined at once, so result is set before the answer is made.
        std::thread([&] { result = callback(status); }).join();
        return Answer(result);
    }
    std::lock_guard<std::mutex> g(s.lock);
    Settings& set = s.settings;
    if (word == "reset") {
        // Handles, lastCallback and capturing are kept, since the program may be in the middle of
        // using them.
        set = Settings();
        s.calls.clear();
        s.failures.clear();
        s.overlaps = 0;
        return "OK";
    }
    // A setting whose value cannot be read falls through to the error answer at the end.
    if (word == "sensors" && in >> set.sensors) return "OK";
    if (word == "serial" && in >> set.serial) return "OK";
    if (word == "size" && in >> set.width >> set.height) return "OK";
    if (word == "finger" && in >> set.finger) return "OK";
    if (word == "delay" && in >> set.delayMs) return "OK";
    if (word == "caps" && in >> set.capsValue) return "OK";
    if (word == "presence") {
        // Replaces the whole list; with no number after the word, captures report no status at
        // all.
        set.presence.clear();
        int status;
        while (in >> status) set.presence.push_back(status);
        return "OK";
    }
    if (word == "fail") {
        std::string name;
        // Stays -1 when no number follows the name, so the call fails until "reset" or a later
        // "fail" with 0.
        int times = -1;
        if (!(in >> name)) return "ERR fail NAME [TIMES]";
        in >> times;
        s.failures[name] = times;
        return "OK";
    }
    if (word == "count") {
        std::string name;
        in >> name;
        // "overlap" is answered from its own counter; a name that was never called gives 0.
        return Answer(name == "overlap" ? s.overlaps : s.calls[name]);
    }
    if (word == "open") return Answer(static_cast<int>(s.open.size()));
    return "ERR unknown command: " + line;
}

}  // namespace lumisim
