// velt-sim-pcsc-card: lays one virtual card on a vpcd reader and keeps it there.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "atr_forms.h"
#include "card_slot.h"
#include "identity_card.h"
#include "uid_card.h"
#include "wiegand_card.h"

namespace {

using namespace pcsc_sim;

// Goes to standard output with exit code 0 for --help, and to standard error with exit code 2 when
// the arguments cannot be used.
const char kHelp[] =
    "usage: velt-sim-pcsc-card [--port N] [--host A] CARD [options]\n"
    "\n"
    "Plays a smart card on a reader of vpcd (the virtual PC/SC reader driver): the card is\n"
    "laid on the reader by connecting to its TCP port (35963 for \"Virtual PCD 00 00\",\n"
    "35964 for \"Virtual PCD 00 01\"; host 127.0.0.1) and stays there. Whenever the reader\n"
    "drops it (its pcscd restarted, say) it is laid on again, tried every second.\n"
    "\n"
    "Cards:\n"
    "  uid --atr HEX --uid HEX [--status HEX4]   answers GET DATA (FF CA 00 00) with the UID\n"
    "                                            (or with the status word alone)\n"
    "  wiegand --facility N --card N [--bytes N] the 26-bit Wiegand frame in an ATR 3B 0N\n"
    "  identity [--number T] [--name T] [--document T]\n"
    "                                            the identity card: certificate with that\n"
    "                                            serial number and common name, document\n"
    "                                            number file\n"
    "\n"
    "Commands on standard input, one a line: remove (takes the card off), insert (lays it\n"
    "on again). Each command APDU the card receives is printed as \"APDU <hex>\".\n"
    "The program ends on SIGINT, SIGTERM or the end of its input.\n";

// Builds the card that kind names, filling in a default for an option not given. An unknown or
// empty kind gives null, which main answers with the usage text.
std::shared_ptr<Card> MakeCard(const std::string& kind,
                               const std::map<std::string, std::string>& options) {
    // Returns a copy, so the c_str() handed to strtoul or atoi stays valid until the end of that
    // full expression.
    auto option = [&](const char* name, const std::string& fallback) {
        auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    };
    if (kind == "uid") {
        // Read as hexadecimal and cut to 16 bits: "6A81" gives 0x6A81.
        auto status = static_cast<uint16_t>(strtoul(option("status", "9000").c_str(), nullptr, 16));
        return std::make_shared<UidCard>(FromHex(option("atr", ToHex(StorageCardAtr(0x03, 1)))),
                                         FromHex(option("uid", "04A23B1C")), status);
    }
    if (kind == "wiegand") {
        return std::make_shared<WiegandCard>(
            static_cast<unsigned>(strtoul(option("facility", "137").c_str(), nullptr, 10)),
            static_cast<unsigned>(strtoul(option("card", "291").c_str(), nullptr, 10)),
            atoi(option("bytes", "5").c_str()));
    }
    if (kind == "identity") {
        // The struct's own defaults serve as fallbacks, so they are written in one place only.
        IdentityCardOptions card;
        card.number = option("number", card.number);
        card.commonName = option("name", card.commonName);
        card.documentNumber = option("document", card.documentNumber);
        return std::make_shared<IdentityCard>(card);
    }
    return nullptr;
}

// Prints the command APDUs as the card receives them.
void PrintCommands(const CardSlot& slot, const std::atomic<bool>& running) {
    size_t printed = 0;
    while (running.load()) {
        // Asks for one command more than already printed. The 500 ms limit brings the loop back to
        // look at running, so that main's join does not wait for a command that may never come.
        if (!slot.WaitCommands(printed + 1, std::chrono::milliseconds(500))) {
            // Laid on again: the list starts over.
            if (slot.Commands().size() < printed) printed = 0;
            continue;
        }
        // Printing works on a copy of the list, so commands that arrive meanwhile are left for the
        // next round.
        std::vector<std::string> commands = slot.Commands();
        for (; printed < commands.size(); ++printed) printf("APDU %s\n", commands[printed].c_str());
        // Output to a pipe is buffered in blocks; without the flush a program reading it would see
        // the commands late.
        fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = kVpcdPort;
    std::string host = "127.0.0.1";
    std::string kind;
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kHelp, stdout);
            return 0;
        }
        // An option takes the next argument whatever it looks like; one standing last has no value
        // and ends in the usage text. Names other than port and host are kept without their dashes
        // for MakeCard: "--uid 04A23B1C" becomes options["uid"].
        if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--port") {
                port = atoi(value.c_str());
            } else if (arg == "--host") {
                host = value;
            } else {
                options[arg.substr(2)] = value;
            }
        } else if (kind.empty() && arg.rfind("--", 0) != 0) {
            kind = arg;
        } else {
            fputs(kHelp, stderr);
            return 2;
        }
    }
    std::shared_ptr<Card> card = MakeCard(kind, options);
    if (!card) {
        fputs(kHelp, stderr);
        return 2;
    }

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Must come before the printer thread starts, because a new thread inherits the mask. A thread
    // with these signals unblocked could take one and end the process at once, instead of leaving
    // it to signalfd and the orderly exit below.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    int stopFd = signalfd(-1, &stops, SFD_CLOEXEC);

    printf("card %s (ATR %s) on %s:%d\n", kind.c_str(), ToHex(card->Atr()).c_str(), host.c_str(),
           port);
    fflush(stdout);

    CardSlot slot(port, host);
    std::atomic<bool> running{true};
    std::thread printer(PrintCommands, std::cref(slot), std::cref(running));
    bool wanted = true;
    std::string line;
    for (;;) {
        // Runs on each pass, so a card the reader dropped is laid on again, and a failed try is
        // repeated after the poll below, at most a second later. It is also what carries out the
        // "insert" command.
        if (wanted && !slot.Inserted() && slot.Insert(card, std::chrono::milliseconds(0))) {
            printf("inserted\n");
            fflush(stdout);
        }
        pollfd waits[2] = {{stopFd, POLLIN, 0}, {0, POLLIN, 0}};
        int ready = poll(waits, 2, 1000);
        // Looked at before the input, so a stop signal wins over commands not yet read.
        if (ready < 0 || (waits[0].revents & POLLIN)) break;
        // A timeout ends here too and leads back to the insertion check. POLLHUP is let through so
        // that read can report the end of the input.
        if (!(waits[1].revents & (POLLIN | POLLHUP))) continue;
        char buffer[256];
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
        // A read may end in the middle of a line: after "remove\nins" the "ins" stays in line
        // until "ert\n" arrives.
        for (size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
            std::string command = line.substr(0, end);
            if (command == "remove") {
                // Without this the next pass would lay the card on again.
                wanted = false;
                slot.Remove();
                printf("removed\n");
            } else if (command == "insert") {
                wanted = true;
            } else if (!command.empty()) {
                printf("unknown command: %s (remove, insert)\n", command.c_str());
            }
            fflush(stdout);
        }
    }
    // The printer holds references to slot and running, so it has to be joined before either goes
    // away.
    running.store(false);
    printer.join();
    slot.Remove();
    return 0;
}
