// pcsc_card: lays one virtual card on a vpcd reader and keeps it there until stopped.
//
//   pcsc_card [--port N] [--host A] uid --atr HEX --uid HEX [--status HEX4]
//   pcsc_card [--port N] [--host A] wiegand --facility N --card N [--bytes N]
//   pcsc_card [--port N] [--host A] identity [--number T] [--name T] [--document T]
//
// The card goes back on the reader whenever the reader drops it (its daemon restarted,
// say), trying every second. SIGUSR1 takes the card off or lays it on again; SIGINT and
// SIGTERM end the program. Every command APDU received is printed on its own line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "atr_forms.h"
#include "card_slot.h"
#include "identity_card.h"
#include "uid_card.h"
#include "wiegand_card.h"

namespace {

using namespace pcsc_sim;

int Usage() {
    fprintf(stderr,
            "usage: pcsc_card [--port N] [--host A] uid --atr HEX --uid HEX [--status HEX4]\n"
            "       pcsc_card [--port N] [--host A] wiegand --facility N --card N [--bytes N]\n"
            "       pcsc_card [--port N] [--host A] identity [--number T] [--name T] "
            "[--document T]\n");
    return 2;
}

std::shared_ptr<Card> MakeCard(const std::string& kind,
                               const std::map<std::string, std::string>& options) {
    auto option = [&](const char* name, const char* fallback) {
        auto found = options.find(name);
        return found == options.end() ? std::string(fallback) : found->second;
    };
    if (kind == "uid") {
        auto status = static_cast<uint16_t>(strtoul(option("status", "9000").c_str(), nullptr, 16));
        return std::make_shared<UidCard>(
            FromHex(option("atr", "3B8F8001804F0CA000000306030001000000006A")),
            FromHex(option("uid", "04A23B1C")), status);
    }
    if (kind == "wiegand") {
        return std::make_shared<WiegandCard>(
            static_cast<unsigned>(strtoul(option("facility", "137").c_str(), nullptr, 10)),
            static_cast<unsigned>(strtoul(option("card", "291").c_str(), nullptr, 10)),
            atoi(option("bytes", "5").c_str()));
    }
    if (kind == "identity") {
        IdentityCardOptions card;
        card.number = option("number", card.number.c_str());
        card.commonName = option("name", card.commonName.c_str());
        card.documentNumber = option("document", card.documentNumber.c_str());
        return std::make_shared<IdentityCard>(card);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    int port = kVpcdPort;
    std::string host = "127.0.0.1";
    std::string kind;
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) return Usage();
            std::string value = argv[++i];
            if (arg == "--port") {
                port = atoi(value.c_str());
            } else if (arg == "--host") {
                host = value;
            } else {
                options[arg.substr(2)] = value;
            }
        } else if (kind.empty()) {
            kind = arg;
        } else {
            return Usage();
        }
    }
    std::shared_ptr<Card> card = MakeCard(kind, options);
    if (!card) return Usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    CardSlot slot(port, host);
    bool wanted = true;
    size_t printed = 0;
    for (;;) {
        if (wanted && !slot.Inserted()) {
            if (slot.Insert(card, std::chrono::milliseconds(0))) {
                printf("inserted ATR %s\n", ToHex(card->Atr()).c_str());
                printed = 0;
            }
        }
        std::vector<std::string> commands = slot.Commands();
        for (; printed < commands.size(); ++printed) printf("APDU %s\n", commands[printed].c_str());
        fflush(stdout);
        timespec second = {1, 0};
        int caught = sigtimedwait(&signals, nullptr, &second);
        if (caught == SIGINT || caught == SIGTERM) break;
        if (caught == SIGUSR1) {
            wanted = !wanted;
            if (!wanted) {
                slot.Remove();
                printf("removed\n");
            }
        }
    }
    slot.Remove();
    return 0;
}
