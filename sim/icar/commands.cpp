// The stand-in's test commands, one line each (see README.md).
#include <sstream>

#include "control_socket.h"
#include "scanner.h"

namespace icar_sim {

namespace {

// The rest of the line after the words read so far, without its first blank.
std::string Rest(const std::string& line, std::istringstream& words) {
    // Reading a word that ends the line sets the stream's end flag, and tellg then gives -1:
    // nothing is left.
    std::streampos pos = words.tellg();
    if (pos < 0) return std::string();
    std::string rest = line.substr(static_cast<size_t>(pos));
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    return rest;
}

// Queues only after the whole line has been read without error, so a bad option leaves the queue
// as it was. Options come in any order, and a repeated one overrides the earlier. Words end at
// blanks, so a path cannot contain one.
std::string QueueFiles(std::istringstream& words) {
    std::string textFile, word;
    if (!(words >> textFile)) return "ERR document needs a field-text file";
    Document d;
    std::string text;
    if (!ReadFileBytes(textFile, text)) return "ERR cannot read " + textFile;
    d.text = text;
    while (words >> word) {
        std::string value;
        if (!(words >> value)) return "ERR " + word + " needs a value";
        if (word == "photo") {
            std::string dib, why;
            if (!ReadPhotoFile(value, dib, why)) return "ERR " + why;
            d.photo = dib;
        } else if (word == "cut") {
            long n;
            if (!velt_sim::ParseDecimal(value, n) || n < 0) return "ERR bad cut " + value;
            d.cut = n;
        } else {
            return "ERR unknown option " + word;
        }
    }
    TheScanner().Queue(std::move(d));
    return "OK queued";
}

std::string SetFault(const std::string& line, std::istringstream& words) {
    std::string where;
    if (!(words >> where)) return "ERR error needs init, property <n>, callback or process";
    Point point;
    // Stays 0 for the points that take no number.
    long property = 0;
    if (where == "init") {
        point = Point::Init;
    } else if (where == "callback") {
        point = Point::Callback;
    } else if (where == "process") {
        point = Point::Process;
    } else if (where == "property") {
        std::string n;
        if (!(words >> n) || !velt_sim::ParseDecimal(n, property))
            return "ERR property needs its number";
        point = Point::Property;
    } else {
        return "ERR unknown point " + where;
    }
    long times = 1;
    // Remembered because the next word may already belong to the text. "error init times 2 no
    // power" gives 2 and "no power"; "error init no power" gives 1 and the same text.
    std::streampos before = words.tellg();
    std::string word;
    if (words >> word && word == "times") {
        std::string n;
        if (!(words >> n) || !velt_sim::ParseDecimal(n, times) || times < 0) return "ERR bad times";
    } else {
        // The failed read at the end of a line must be cleared first, or seekg would do nothing.
        // After stepping back, Rest returns the text with its first word.
        words.clear();
        words.seekg(before);
    }
    TheScanner().Fail(point, static_cast<int>(property), Rest(line, words),
                      static_cast<int>(times));
    return "OK";
}

std::string Join(const std::vector<std::string>& calls) {
    std::string out;
    // The blank goes before each entry but the first, so an empty list gives an empty text.
    for (const std::string& c : calls) out += (out.empty() ? "" : " ") + c;
    return out;
}

}  // namespace

std::string Command(const std::string& line) {
    // The helpers go on reading from this stream where the verb ended, so nothing else may be read
    // from it before they are called.
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    Scanner& s = TheScanner();
    if (verb == "document") return QueueFiles(words);
    if (verb == "text") {
        Document d;
        // Takes the line as typed, inner blanks included: "text A  B" queues "A  B".
        d.text = Rest(line, words);
        s.Queue(std::move(d));
        return "OK queued";
    }
    if (verb == "nodocument") {
        // A document with nothing filled in takes its own place in the queue, in order with the
        // others.
        s.Queue(Document{});
        return "OK queued";
    }
    if (verb == "error") return SetFault(line, words);
    if (verb == "unplug" || verb == "plug") {
        s.Plug(verb == "plug");
        return "OK";
    }
    if (verb == "hold" || verb == "release") {
        s.Hold(verb == "hold");
        return "OK";
    }
    if (verb == "held") return s.Held() ? "OK 1" : "OK 0";
    if (verb == "calls") return "OK " + Join(s.Calls());
    if (verb == "undeleted") return "OK " + std::to_string(s.Undeleted());
    if (verb == "cleanups") return "OK " + std::to_string(s.Cleanups());
    if (verb == "queued") return "OK " + std::to_string(s.Queued());
    if (verb == "reset") {
        s.Reset();
        return "OK";
    }
    // A line of blanks also leaves the verb empty, as the extraction fails.
    return verb.empty() ? "ERR empty command" : "ERR unknown command " + verb;
}

}  // namespace icar_sim
