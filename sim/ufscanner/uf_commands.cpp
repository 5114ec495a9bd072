// The simulation's test commands: one line in, one line out.
#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

#include "uf_pictures.h"
#include "uf_sim.h"
#include "uf_state.h"

namespace ufsim {

namespace {

const char kHelp[] =
    "OK commands: reset | finger <n> (0: none) | unplug | replug | serial <text> | "
    "imagesize <w> <h> | reportsize <w> <h> | reportsize (the real one) | capturedelay <ms> | "
    "extract <status>... | extractsize <n> | "
    "threshold <score> | scores <score>... | identifystatus <status>... | "
    "fail <init|count|handle|serial|fingeron|capture|imageinfo|copy|create|identifyinit|"
    "identifynext|rotate> [status] (0 clears) | image <n> | template <n> | count <call> | "
    "log <call> | threads | clearlog | state";

// The keys that the calls in uf_state.cpp pass to Failing; a new failing call needs its key here
// too, or the fail command refuses it.
const std::set<std::string> kFailing = {"init",     "count",        "handle",       "serial",
                                        "fingeron", "capture",      "imageinfo",    "copy",
                                        "create",   "identifyinit", "identifynext", "rotate"};

// Takes the rest of the line, and gives an empty list when nothing is left. For "12x" stol stops
// after 2 of 3 characters, so the word is refused instead of read as 12.
std::vector<long> Numbers(std::istringstream& in) {
    std::vector<long> out;
    std::string word;
    while (in >> word) {
        size_t used = 0;
        long v = std::stol(word, &used);
        if (used != word.size()) throw std::invalid_argument("not a number: " + word);
        out.push_back(v);
    }
    return out;
}

long One(std::istringstream& in) {
    std::vector<long> n = Numbers(in);
    if (n.size() != 1) throw std::invalid_argument("one number expected");
    return n[0];
}

std::string HexOf(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0x4F becomes "4F".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

// Holds the simulation's lock for the whole command, so it must not call the scanner or matcher
// entry points, which take the same lock. Numbers are parsed before the state is touched, so a
// line that throws for a bad number changes nothing.
std::string Command(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    State& s = Sim();
    std::lock_guard<std::mutex> g(s.lock);
    if (word == "help") return kHelp;
    if (word == "reset") {
        s.Reset();
    } else if (word == "finger") {
        s.finger = static_cast<int>(One(in));
    } else if (word == "unplug") {
        s.plugged = false;
        // Dropped with the scanner, so after a replug the image calls report no image until a new
        // capture.
        s.captured = false;
    } else if (word == "replug") {
        // A new generation changes the handle value, so handles from before the pull are refused.
        // A replug without an unplug leaves them valid.
        if (!s.plugged) ++s.generation;
        s.plugged = true;
    } else if (word == "serial") {
        // The rest of the line, whole (up to 256 bytes).
        size_t at = line.find("serial") + 6;
        // One space separates the text; further spaces belong to the serial number, and "serial"
        // alone makes it empty.
        if (at < line.size() && line[at] == ' ') ++at;
        s.serial = line.substr(at, 256);
    } else if (word == "imagesize") {
        std::vector<long> n = Numbers(in);
        if (n.size() != 2) throw std::invalid_argument("width and height expected");
        s.width = static_cast<int>(n[0]);
        s.height = static_cast<int>(n[1]);
    } else if (word == "reportsize") {
        // What the image information tells, whatever was captured.
        std::vector<long> n = Numbers(in);
        if (n.size() != 0 && n.size() != 2)
            throw std::invalid_argument("width and height expected");
        // Without numbers the override ends and ImageInfo tells the captured size again.
        s.reportSize = n.size() == 2;
        s.reportWidth = s.reportSize ? static_cast<int>(n[0]) : 0;
        s.reportHeight = s.reportSize ? static_cast<int>(n[1]) : 0;
    } else if (word == "capturedelay") {
        s.captureDelayMs = static_cast<int>(One(in));
    } else if (word == "extract") {
        // Appends to a queue from which each extraction that reaches it takes one code, 0 meaning
        // go on as usual. After "extract 0 -5" the first Extract works and the second returns -5.
        for (long v : Numbers(in)) s.extractCodes.push_back(static_cast<int>(v));
    } else if (word == "extractsize") {
        // Changes the size that Extract reports, not the bytes it writes; 0 brings back the real
        // size.
        s.extractSize = static_cast<int>(One(in));
    } else if (word == "threshold") {
        s.threshold = static_cast<int>(One(in));
    } else if (word == "scores") {
        // Queued scores replace the byte comparison one by one and are still held against the
        // threshold.
        for (long v : Numbers(in)) s.scores.push_back(static_cast<int>(v));
    } else if (word == "identifystatus") {
        for (long v : Numbers(in)) s.identifyStatus.push_back(static_cast<int>(v));
    } else if (word == "fail") {
        std::string what;
        in >> what;
        // Refused here because a misspelt name would be stored without making anything fail.
        if (!kFailing.count(what)) return "ERR no call '" + what + "' to fail";
        std::vector<long> n = Numbers(in);
        // A bare "fail capture" means kError. The status stays in force for every later call until
        // it is cleared with 0 or by a reset.
        const int status = n.empty() ? kError : static_cast<int>(n[0]);
        if (status == 0)
            s.fails.erase(what);
        else
            s.fails[what] = status;
    } else if (word == "image" || word == "template") {
        // Drawn from the number and the current image size, with no capture needed, so a test can
        // learn beforehand what CopyImage or Extract will give for that finger.
        const int finger = static_cast<int>(One(in));
        // Multiplied as long so that the product of two large ints does not overflow. 8192 x 8192
        // is exactly 1 << 26 and passes; 8193 x 8192 does not.
        if (s.width <= 0 || s.height <= 0 || static_cast<long>(s.width) * s.height > (1L << 26))
            return "ERR no image of that size";
        std::vector<unsigned char> image(static_cast<size_t>(s.width) * s.height);
        DrawImage(finger, s.width, s.height, image.data());
        if (word == "template") {
            unsigned char templ[UF_TEMPLATE_SIZE];
            TemplateOfImage(image.data(), s.width, s.height, templ);
            return "OK " + HexOf(templ, sizeof templ);
        }
        char text[64];
        snprintf(text, sizeof text, "OK %016llx %d %d",
                 static_cast<unsigned long long>(Fnv64(image.data(), image.size())), s.width,
                 s.height);
        return text;
    } else if (word == "count") {
        in >> word;
        int n = 0;
        // Compares with the recorded names, such as UFS_Ord16, not with the keys of the fail
        // command.
        for (const Recorded& r : s.calls) n += r.name == word;
        return "OK " + std::to_string(n);
    } else if (word == "log") {
        in >> word;
        std::string out = "OK ";
        bool first = true;
        // Calls without arguments still take a place: three UFS_Init calls answer "OK ;;".
        for (const Recorded& r : s.calls) {
            if (r.name != word) continue;
            if (!first) out += ";";
            out += r.args;
            first = false;
        }
        return out;
    } else if (word == "threads") {
        // The set merges repeated calls from one thread and puts the ids in ascending order, not
        // in order of calling.
        std::set<long> threads;
        for (const Recorded& r : s.calls) threads.insert(r.thread);
        std::string out = "OK";
        for (long t : threads) out += " " + std::to_string(t);
        return out;
    } else if (word == "clearlog") {
        s.calls.clear();
    } else if (word == "state") {
        // The last matcher's handle is printed in decimal, as the log prints handles, so the two
        // can be compared as text.
        return "OK init=" + std::to_string(s.initCount) +
               " matchers=" + std::to_string(s.matchers.size()) +
               " last=" + std::to_string(static_cast<unsigned long long>(s.lastMatcher)) +
               " plugged=" + (s.plugged ? "1" : "0");
    } else {
        return "ERR unknown command '" + word + "' (try help)";
    }
    return "OK";
}

}  // namespace ufsim
