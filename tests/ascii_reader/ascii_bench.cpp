/*
 * Fills a folder with dangling COM links, publishes it through the process-wide VELT_PORTS, and
 * starts simulators on COM numbers in that folder. The bench owns the simulators, and the pointers
 * it hands out last until it is destroyed. If a link cannot be made, VELT_PORTS is not set and no
 * simulator starts. Two free helpers list open device files and poll a condition.
 */
#include "ascii_bench.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

namespace ascii_test {

AsciiBench::AsciiBench() {
    if (ports.Path().empty()) return;
    for (int i = 1; i <= 99; ++i)
        if (symlink((ports.Path() + "/absent").c_str(), Link(i).c_str()) != 0) return;
    setenv("VELT_PORTS", ports.Path().c_str(), 1);
    ready = true;
}

AsciiBench::~AsciiBench() {
    // Members are then destroyed in reverse order, emitters, readers and ports, so the folder
    // outlives its simulators.
    for (auto& r : readers) r->Stop();
    unsetenv("VELT_PORTS");
}

std::string AsciiBench::Link(int com) const {
    return ports.Path() + "/COM" + std::to_string(com);
}

ascii_reader::CardReaderSim* AsciiBench::AddCardReader(int com) {
    readers.push_back(std::make_unique<ascii_reader::CardReaderSim>());
    return ready && readers.back()->Start(com, ports.Path()) ? readers.back().get() : nullptr;
}

ascii_reader::TagEmitter* AsciiBench::AddTagEmitter(int com) {
    emitters.push_back(std::make_unique<ascii_reader::TagEmitter>());
    return ready && emitters.back()->Start(com, ports.Path()) ? emitters.back().get() : nullptr;
}

std::vector<std::string> OpenTerminals() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminator, so one byte is kept for it.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::string(target).compare(0, 5, "/dev/") == 0) out.push_back(target);
    }
    closedir(d);
    return out;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Tested before the deadline, so the condition is tried at least once even with a wait of
        // zero.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace ascii_test
