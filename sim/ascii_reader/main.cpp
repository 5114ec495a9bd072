// ascii-reader-sim: an ASCII card reader/writer or a tag reader behind COM<n> of a ports
// folder. See Usage.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "card_reader_sim.h"
#include "sim_program.h"
#include "tag_emitter.h"
#include "tag_lines.h"

namespace {

using Clock = std::chrono::steady_clock;

// The caller picks the stream and the exit code: --help prints to stdout and returns 0, a bad
// argument prints to stderr and returns 2.
void Usage(FILE* out) {
    fprintf(out,
            "usage: ascii-reader-sim --device card|tag --com N [--ports DIR] [--every SECONDS]\n"
            "\n"
            "Plays a serial reader on a pty that COM<N> of the ports folder points at (DIR:\n"
            "$VELT_PORTS, else /etc/veltdriver/ports).\n"
            "\n"
            "card: an ASCII card reader/writer (Proxima). It answers \"BR\" with its card as\n"
            "10 hexadecimal digits and \"BD<10 hex>BS\" with \"Y\\r\\n\" after storing the\n"
            "number, only while the line is 9600 baud 8N1, and prints every command.\n"
            "  card <number>                 the card on the reader (decimal or 0x...)\n"
            "  fault <name> [count]          none, silent, short, split, no-hex, refuse;\n"
            "                                for every answer, or for the next count\n"
            "  lower | upper                 the case of the digits it reads\n"
            "  delay <read-ms> <write-ms>    time from a command to its answer\n"
            "\n"
            "tag: a tag reader (Nordtag) that sends a line for every tag and reads nothing.\n"
            "With --every it sends a made-up tag every SECONDS, STX and B lines in turn.\n"
            "  tag <number> [stx|b]          one line now (default stx)\n"
            "  split <number> <ms>           an STX line in two halves, ms apart\n"
            "  broken <number>               a B line the host must drop\n"
            "  noise <count>                 bytes that start no line\n"
            "  every <seconds>               made-up tags (0: none)\n"
            "\n"
            "Both: unplug | replug (the adapter pulled and put back), quit.\n"
            "It ends on quit, SIGINT, SIGTERM or the end of its input, removing its COM link.\n");
}

// Flushes after each message, because stdout into a pipe is block-buffered and a program driving
// the simulator would otherwise see the text late. The attribute lets the compiler check the
// arguments against the format.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// Base 0 lets the prefix choose: "0x1F" and "31" both give 31, and a leading 0 means octal, so
// "010" gives 8. Text that does not start with a number gives 0 rather than an error.
uint64_t Number(const std::string& text) {
    return strtoull(text.c_str(), nullptr, 0);
}

// What the program needs of either reader. RunLine handles the words common to both and passes the
// rest to Command; NextMs and Tick give a device with its own timing a turn in the command loop,
// and the defaults suit one that only answers.
class Device {
  public:
    virtual ~Device() = default;
    virtual ascii_reader::SerialCable& Cable() = 0;
    // Runs one command word; false when the word is unknown.
    virtual bool Command(const std::string& word, std::istringstream& in) = 0;
    // Milliseconds to the device's next act of its own, -1 for none.
    virtual int NextMs() const { return -1; }
    virtual void Tick() {}
};

class Card : public Device {
  public:
    Card() {
        // Set in the constructor, so it is in place before main calls Start and a host can reach
        // the reader through COM<n>.
        sim.SetCommandHook([](const ascii_reader::Command& c) {
            Say("command %s %s (fault %s)\n", c.bytes.c_str(),
                c.answered ? "answered" : "unanswered", ascii_reader::FaultName(c.fault));
        });
    }
    ascii_reader::SerialCable& Cable() override { return sim; }
    bool Command(const std::string& word, std::istringstream& in) override {
        ascii_reader::CardReaderModel& model = sim.Model();
        if (word == "card") {
            std::string number;
            in >> number;
            // A missing number leaves the text empty, which Number turns into card 0.
            model.SetCard(Number(number));
            Say("card %s\n", number.c_str());
        } else if (word == "fault") {
            std::string name;
            // Stays -1 when the line ends after the name, since the extraction then writes
            // nothing; by Usage such a fault holds for every answer.
            int count = -1;
            in >> name >> count;
            ascii_reader::Fault fault;
            if (!ascii_reader::FaultByName(name, fault)) {
                Say("unknown fault %s\n", name.c_str());
            } else {
                model.SetFault(fault, count);
                Say("fault %s\n", name.c_str());
            }
        } else if (word == "lower" || word == "upper") {
            // Only the last argument depends on the word; the other two are passed alike for both.
            model.SetAnswerForm('\x02', "\r\n", word == "lower");
            Say("%s case\n", word.c_str());
        } else if (word == "delay") {
            // A missing number falls back to these values, not to the delay set before: "delay 20"
            // gives 20 and 200.
            int readMs = 50, writeMs = 200;
            in >> readMs >> writeMs;
            model.SetDelays(readMs, writeMs);
            Say("delays %d %d ms\n", readMs, writeMs);
        } else {
            // RunLine reports the unknown word, so nothing is printed here.
            return false;
        }
        return true;
    }

  private:
    ascii_reader::CardReaderSim sim;
};

class Tag : public Device {
  public:
    // With 0 seconds the reader stays quiet until a command asks for a line.
    explicit Tag(int everySeconds) { Every(everySeconds); }
    ascii_reader::SerialCable& Cable() override { return emitter; }
    bool Command(const std::string& word, std::istringstream& in) override {
        // Both words are read before the command is known; a missing one stays empty. So "tag 5"
        // sends an STX line, and only an exact "b" selects the B line.
        std::string number, more;
        in >> number >> more;
        if (word == "tag") {
            Send(Number(number), more != "b");
        } else if (word == "split") {
            // With the default line end an STX line has 1 + 10 + 2 + 2 + 1 = 16 bytes, so each
            // half has 8. The pause runs on the command loop's thread: no other command or timed
            // tag is handled until it is over.
            const std::string line = ascii_reader::StxLine(Number(number));
            const bool sent = emitter.EmitSplit(line, line.size() / 2,
                                                std::chrono::milliseconds(atoi(more.c_str())));
            Say("%s an STX line in two halves: the host reports %s\n",
                sent ? "sent" : "could not send", ascii_reader::StxValue(Number(number)).c_str());
        } else if (word == "broken") {
            emitter.Emit(ascii_reader::BrokenBLine(Number(number)));
            Say("sent a broken B line\n");
        } else if (word == "noise") {
            emitter.Emit(ascii_reader::Noise(strtoul(number.c_str(), nullptr, 10)));
            Say("sent %s bytes of noise\n", number.c_str());
        } else if (word == "every") {
            Every(atoi(number.c_str()));
            Say("a tag every %s s\n", number.c_str());
        } else {
            return false;
        }
        return true;
    }
    // An overdue tag must give 0, not a negative time, because -1 means that there is nothing to
    // wait for.
    int NextMs() const override {
        if (everyMs <= 0) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    // Checks the clock itself, so a call that comes too early does nothing.
    void Tick() override {
        if (everyMs <= 0 || Clock::now() < next) return;
        // Counts from the planned time, not from now, so a late call does not shift the later
        // tags. After a long delay, each call makes up for one missed period.
        next += std::chrono::milliseconds(everyMs);
        ++made;
        // made is already raised here: the first tag is 0x12AB00 + 0x10305 = 0x13AE05 as an STX
        // line, the second 0x14B10A as a B line.
        Send(0x12AB00u + made * 0x10305u, made % 2 == 1);
    }

  private:
    // Zero or less turns the made-up tags off. Otherwise the first one comes a full period from
    // now; made is kept, so the STX and B turns carry on where they were.
    void Every(int seconds) {
        everyMs = seconds > 0 ? seconds * 1000 : 0;
        next = Clock::now() + std::chrono::milliseconds(everyMs);
    }
    // Prints the value the host should report beside the line sent, so that the two can be
    // compared by eye.
    void Send(uint64_t tag, bool stx) {
        const bool sent = emitter.Emit(stx ? ascii_reader::StxLine(tag) : ascii_reader::BLine(tag));
        Say("%s %s line of tag 0x%010llX: the host reports %s\n", sent ? "sent" : "could not send",
            stx ? "an STX" : "a B", static_cast<unsigned long long>(tag),
            (stx ? ascii_reader::StxValue(tag) : ascii_reader::BValue(tag)).c_str());
    }

    ascii_reader::TagEmitter emitter;
    int everyMs = 0;
    Clock::time_point next;
    uint64_t made = 0;
};

// Runs one command line; false for "quit".
bool RunLine(Device& device, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    // A blank line is ignored and keeps the program running.
    if (!(in >> word)) return true;
    if (word == "quit") return false;
    ascii_reader::SerialCable& cable = device.Cable();
    if (word == "unplug") {
        cable.Unplug();
        Say("unplugged\n");
    } else if (word == "replug") {
        const bool ok = cable.Replug();
        // Each format has exactly one %s, so one argument serves both: the new pty's path on
        // success, the error text on failure.
        Say(ok ? "replugged: %s\n" : "replug failed: %s\n",
            (ok ? cable.SlavePath() : cable.Error()).c_str());
    } else if (!device.Command(word, in)) {
        Say("unknown command %s\n", word.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind;
    int com = 0;
    int every = 0;
    std::string ports = velt_sim::DefaultPortsDir();
    // Options come in pairs, so the loop body moves i past the value too. Only --help stands alone
    // and is therefore tested before a value is demanded.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            Usage(stdout);
            return 0;
        }
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (!value) {
            Usage(stderr);
            return 2;
        }
        if (arg == "--device") {
            kind = value;
        } else if (arg == "--com") {
            com = atoi(value);
        } else if (arg == "--ports") {
            ports = value;
        } else if (arg == "--every") {
            every = atoi(value);
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // atoi gives 0 for text that is no number, so a missing or unreadable --com is caught by com <
    // 1.
    if ((kind != "card" && kind != "tag") || com < 1 || every < 0) {
        Usage(stderr);
        return 2;
    }

    // A thread inherits the signal mask of its creator; one started earlier would have the stop
    // signals unblocked and could let them end the process before the link is removed.
    const int signalFd = velt_sim::BlockStopSignals();  // before any thread starts
    std::unique_ptr<Device> device;
    if (kind == "card")
        device = std::make_unique<Card>();
    else
        device = std::make_unique<Tag>(every);
    ascii_reader::SerialCable& cable = device->Cable();
    if (!cable.Start(com, ports)) {
        fprintf(stderr, "ascii-reader-sim: %s\n", cable.Error().c_str());
        return 1;
    }
    Say("COM%d of %s: ascii-reader-sim, %s (%s), 9600 baud 8N1\n", com, ports.c_str(),
        kind == "card" ? "card reader/writer" : "tag reader", cable.SlavePath().c_str());

    // The callbacks use device by reference, so it has to outlive the loop. A false from RunLine
    // stands for "quit".
    velt_sim::CommandLoop(
        signalFd, [&](const std::string& line) { return RunLine(*device, line); },
        [&] { return device->NextMs(); }, [&] { device->Tick(); });
    // SerialCable's destructor alone would leave COM<n> in the folder, pointing nowhere.
    // SerialCable::RemoveLink deletes it and forgets the folder, so the destructor then has no
    // link to touch.
    cable.RemoveLink();
    return 0;
}
