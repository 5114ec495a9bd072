/*
 * Parses a CPU list into one process-wide set and moves a thread onto that set for the lifetime of
 * a guard object. SetServerCpus has to finish before a guard is made on another thread, because
 * the shared set is read without a lock.
 */
#include "cpus.h"

#include <cstdio>
#include <sstream>

namespace bench {

namespace {

bool pinned = false;
cpu_set_t serverCpus;

// "n" or "n-m", the whole item.
bool ParseItem(const std::string& item, unsigned& first, unsigned& last) {
    // The length from %n rejects trailing text: "2-3x" stops at 3 of 4 characters, then at 1 of 4.
    int used = -1;
    if (sscanf(item.c_str(), "%u-%u%n", &first, &last, &used) == 2 &&
        used == static_cast<int>(item.size()))
        return first <= last;
    used = -1;
    if (sscanf(item.c_str(), "%u%n", &first, &used) != 1 || used != static_cast<int>(item.size()))
        return false;
    last = first;
    return true;
}

}  // namespace

bool SetServerCpus(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned first = 0, last = 0;
        if (!ParseItem(item, first, last) || last >= CPU_SETSIZE) return false;
        for (unsigned cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    }
    if (CPU_COUNT(&set) == 0) return false;
    // Stored only once the whole list has passed, so a rejected list leaves the earlier set in
    // force.
    serverCpus = set;
    pinned = true;
    return true;
}

OnServerCpus::OnServerCpus() {
    moved = pinned && sched_getaffinity(0, sizeof before, &before) == 0 &&
            sched_setaffinity(0, sizeof serverCpus, &serverCpus) == 0;
}

OnServerCpus::~OnServerCpus() {
    if (moved) sched_setaffinity(0, sizeof before, &before);
}

}  // namespace bench
