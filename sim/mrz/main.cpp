// velt-sim-mrz: an MRZ reader behind COM<n> of a ports folder. See Usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "command_lines.h"
#include "mrz_reader_sim.h"
#include "sim_program.h"

namespace {

void Usage(FILE* out) {
    fprintf(out,
            "usage: velt-sim-mrz --com N [--ports DIR]\n"
            "\n"
            "Plays an MRZ reader on a pty that COM<N> of the ports folder points at (DIR:\n"
            "$VELT_PORTS, else /etc/veltdriver/ports). Each document passed through it is sent\n"
            "as its machine-readable zone: the lines ended by CR, wrapped in the bytes 28,2 and\n"
            "3,29. It never reads.\n"
            "\n"
            "Commands, one a line on the standard input:\n"
            "  td1 | td3 | long | esp | chl   pass a sample document: the ICAO identity card and\n"
            "                                 passport, the card with a 12-character number, a\n"
            "                                 Spanish and a Chilean identity card\n"
            "  <sample> FIELD=VALUE ...       the sample with fields changed: type, issuer,\n"
            "                                 number, personal, optional1, optional2, birth, sex,\n"
            "                                 expiry, nationality, surnames, given ('_' = blank)\n"
            "  spoil N ...                    spoil checks N (1 number, 2 birth, 3 expiry,\n"
            "                                 4 composite) of the documents after; spoil 0: none\n"
            "  lineend cr|dle|dlecr|crlf      the line end; 'last on|off': after the last line\n"
            "  framing START END              byte lists such as 28,2 and 3,29; '-' for none\n"
            "  split N                        send each document in N pieces (1: whole)\n"
            "  twice                          the next document twice in one write\n"
            "  cut                            the next document cut short, then a whole one\n"
            "  raw TEXT                       send TEXT (\\xNN for any byte, \\\\ for \\)\n"
            "  silent on|off                  documents pass unseen\n"
            "  unplug | replug                the cable pulled and put back\n"
            "  quit\n"
            "It ends on quit, SIGINT, SIGTERM or the end of its input, removing its COM link.\n");
}

// Settings that outlive a single command line. The spoil bits and the piece count hold for every
// later document until changed, while twice and cut are used up by the next call of Pass.
struct Session {
    mrz_sim::MrzReaderSim reader;
    unsigned spoil = 0;
    int pieces = 1;
    bool twice = false;
    bool cut = false;
};

// Scans left to right and tests the doubled backslash first, so an escaped backslash before x41
// yields those characters as text and not the letter A. A backslash that starts neither form, or
// has fewer than two characters after its x, is copied as it stands.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            // Exactly two characters are taken, so \x021 gives byte 2 and then the character 1.
            // strtoul stops at the first non-hex character: \x4G gives byte 4, \xZZ byte 0.
            out += static_cast<char>(strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at the first '=', so the value may itself contain one. False means no '=', an unknown
// name or an empty sex, and the caller then sends nothing.
bool SetField(mrz_sim::Document& d, const std::string& assignment) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    // The command line is split into words at blanks, so a value can't hold one directly:
    // given=ANNA_MARIA stands for ANNA MARIA.
    for (char& c : value)
        if (c == '_') c = ' ';
    if (name == "type")
        d.type = value;
    else if (name == "issuer")
        d.issuer = value;
    else if (name == "number")
        d.number = value;
    else if (name == "personal")
        d.personalNumber = value;
    else if (name == "optional1")
        d.optional1 = value;
    else if (name == "optional2")
        d.optional2 = value;
    else if (name == "birth")
        d.birth = value;
    else if (name == "sex" && !value.empty())
        d.sex = value[0];
    else if (name == "expiry")
        d.expiry = value;
    else if (name == "nationality")
        d.nationality = value;
    else if (name == "surnames")
        d.surnames = value;
    else if (name == "given")
        d.givenNames = value;
    else
        return false;
    return true;
}

// Takes the document by value, so the session's spoil bits go into this copy. The check digits are
// computed while the frame is built, so the bits must be set before FrameOf.
void Pass(Session& s, mrz_sim::Document d) {
    d.spoil = s.spoil;
    const std::string frame = s.reader.FrameOf(d);
    std::string bytes = frame;
    if (s.twice) bytes += frame;
    // Starts again from the single frame, so cut wins when twice is set as well. A 100-byte frame
    // goes out as its first 50 bytes and then all 100, 150 in total.
    if (s.cut) bytes = frame.substr(0, frame.size() / 2) + frame;
    // Cleared before sending, so a send that fails uses them up too.
    s.twice = s.cut = false;
    std::vector<size_t> cuts;
    // The inner cut offsets, one fewer than the pieces: 100 bytes in 3 pieces are cut at 33 and
    // 66. Multiplying before dividing keeps the pieces within a byte of each other. With more
    // pieces than bytes, offsets repeat or are 0.
    for (int i = 1; i < s.pieces; ++i) cuts.push_back(bytes.size() * i / s.pieces);
    const bool ok = s.reader.SendSplit(bytes, cuts);
    printf("%s %zu bytes: %s\n", ok ? "sent" : "could not send", bytes.size(),
           mrz_sim::ZoneLines(d)[0].c_str());
}

// Runs one command line; false for "quit".
bool Command(Session& s, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return true;
    mrz_sim::Document document;
    // A reference, so lineend, last and framing write straight into the reader's own settings.
    mrz_sim::Output& format = s.reader.Format();
    if (word == "quit") return false;
    // Sample names are tried before the command words below, so a sample named like one of those
    // would hide it. Each pass starts from a fresh sample; field changes don't carry over.
    if (mrz_sim::Sample(word, document)) {
        std::string assignment;
        bool ok = true;
        while (ok && in >> assignment) ok = SetField(document, assignment);
        // The loop stops at the first word SetField refuses, which leaves that word in assignment
        // for the message.
        if (ok)
            Pass(s, document);
        else
            printf("unknown field in %s\n", assignment.c_str());
    } else if (word == "spoil") {
        // Each spoil command replaces the whole set. "spoil 1 4" gives 2 | 16 = 18; 0 and other
        // numbers out of range add nothing, and reading ends at the first word that isn't a
        // number.
        s.spoil = 0;
        int n = 0;
        while (in >> n)
            if (n >= 1 && n <= 4) s.spoil |= 1u << n;
        printf("spoiled checks:%s%s%s%s\n", s.spoil & 2 ? " 1" : "", s.spoil & 4 ? " 2" : "",
               s.spoil & 8 ? " 3" : "", s.spoil & 16 ? " 4" : "");
    } else if (word == "lineend") {
        std::string name;
        in >> name;
        printf(mrz_sim::LineEndByName(name, format.lineEnd) ? "line end %s\n" : "no line end %s\n",
               name.c_str());
    } else if (word == "last") {
        std::string on;
        in >> on;
        // Any word but "on", or none at all, turns it off.
        format.endLastLine = on == "on";
        printf("line end after the last line %s\n", format.endLastLine ? "on" : "off");
    } else if (word == "framing") {
        std::string start, end, startBytes, endBytes;
        in >> start >> end;
        if (start == "-") start.clear();
        if (end == "-") end.clear();
        // Both lists are parsed into locals first, so a bad end list can't leave the new start
        // bytes paired with the old end bytes.
        if (mrz_sim::ByteList(start, startBytes) && mrz_sim::ByteList(end, endBytes)) {
            format.start = startBytes;
            format.end = endBytes;
            printf("framing [%s] [%s]\n", start.c_str(), end.c_str());
        } else {
            printf("framing START END: decimal byte lists such as 28,2 3,29\n");
        }
    } else if (word == "split") {
        int n = 1;
        in >> n;
        // A missing, unreadable or too small count falls back to 1, which keeps the division in
        // Pass away from zero.
        s.pieces = n < 1 ? 1 : n;
        printf("documents in %d piece(s)\n", s.pieces);
    } else if (word == "twice" || word == "cut") {
        (word == "twice" ? s.twice : s.cut) = true;
        printf("the next document: %s\n", word == "twice" ? "twice" : "cut, then whole");
    } else if (word == "raw") {
        std::string rest;
        std::getline(in, rest);
        // getline leaves the blank that follows "raw"; just that one is dropped, so further
        // leading blanks are sent. The empty test is needed because substr(1) throws on an empty
        // string.
        const std::string bytes = Unescape(rest.empty() ? rest : rest.substr(1));
        printf(s.reader.Send(bytes) ? "sent %zu bytes\n" : "could not send %zu bytes\n",
               bytes.size());
    } else if (word == "silent") {
        std::string on;
        in >> on;
        s.reader.SetSilent(on == "on");
        printf("silent %s\n", s.reader.Silent() ? "on" : "off");
    } else if (word == "unplug") {
        s.reader.Unplug();
        printf("unplugged\n");
    } else if (word == "replug") {
        const bool ok = s.reader.Replug();
        // ok picks the format and its argument together; each format takes one string.
        printf(ok ? "replugged: %s\n" : "replug failed: %s\n",
               ok ? s.reader.Port().SlavePath().c_str() : s.reader.Error().c_str());
    } else {
        printf("unknown command %s\n", word.c_str());
    }
    // Standard output to a pipe is fully buffered, so without this a program driving the simulator
    // could wait for a reply that is still in the buffer.
    fflush(stdout);
    return true;
}

}  // namespace

// Exit status: 0 after --help or a normal end, 1 when the reader can't start, 2 for a bad command
// line.
int main(int argc, char** argv) {
    int com = 0;
    std::string ports = velt_sim::DefaultPortsDir();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            Usage(stdout);
            return 0;
        }
        // Every option but --help takes a value, so an option standing last is a usage error,
        // whatever its name.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) {
            Usage(stderr);
            return 2;
        }
        ++i;
        if (arg == "--com") {
            com = atoi(value);
        } else if (arg == "--ports") {
            ports = value;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // Catches a missing --com as well as a value that isn't a number, since atoi gives 0 for that.
    if (com < 1) {
        Usage(stderr);
        return 2;
    }

    velt_sim::CommandLines input;  // before the simulator's threads start

    Session session;
    if (!session.reader.Start(com, ports)) {
        fprintf(stderr, "velt-sim-mrz: %s\n", session.reader.Error().c_str());
        return 1;
    }
    printf("COM%d of %s: velt-sim-mrz, MRZ reader (%s)\n", com, ports.c_str(),
           session.reader.Port().SlavePath().c_str());
    // Shows the pty's path to a waiting program before the first command is read.
    fflush(stdout);

    // The session is captured by reference, so settings last from line to line. Command's false
    // marks "quit".
    input.Run([&](const std::string& line) { return Command(session, line); });
    session.reader.RemoveLink();
    return 0;
}
